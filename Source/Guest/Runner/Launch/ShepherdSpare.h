// Shepherds started ahead of their runs, each waiting on a socket for one.
//
// fork() copies the runner's page tables, and on some machines (a VM under
// another) that costs more than starting the program itself; vfork cannot
// make a process that lives on. So each loop keeps a shepherd forked in
// advance, its signals and subreaper state already set: a run hands it the
// command line and its pipes over a socket (ShepherdRequest.h), and the loop forks the next
// spare while the program starts, off the run's critical path. An idle
// spare holds nothing but its socket and dies with the runner
// (PR_SET_PDEATHSIG).
//
// Spares come from the loop's factory (ShepherdFactory.h), which spares
// the runner a fork per run.
//
// (Starting spares as an exec of the runner's own binary through
// posix_spawn was measured and lost: the exec holds the loop about as long
// as the fork, and the new process's loading competes with the run.)
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "Launch/ShepherdFactory.h"
#include "UniqueFd.h"

namespace qv::runner {

// Spares a loop keeps waiting; one covers back-to-back runs, since the
// next is forked while this one's program starts.
inline constexpr std::size_t SpareDepth = 1;

// The parts of one run a spare takes.
struct SpareRequest {
  const std::vector<std::string>* candidates = nullptr;
  const std::vector<std::string>* args = nullptr;
  int output = -1;
  int status = -1;
};

// Serves as a loop's factory when argv asks for one (ShepherdFactory.h).
void ServeSpareFactoryIfAsked(int argc, char** argv);

class ShepherdSpare {
 public:
  ShepherdSpare() = default;
  ShepherdSpare(const ShepherdSpare&) = delete;
  ShepherdSpare& operator=(const ShepherdSpare&) = delete;
  ~ShepherdSpare();

  // Starts spares until SpareDepth wait: 0 when one waits, else -errno of
  // why none could be started.
  int Ensure();
  // Hands a run to the oldest spare, which becomes its shepherd: its pid,
  // or -errno when none is left (-ECHILD) or the request cannot go to one
  // (-E2BIG, -EINVAL); then start one directly.
  pid_t Hand(const SpareRequest& request);

 private:
  struct Waiting {
    pid_t pid = -1;
    UniqueFd socket;
    UniqueFd pidfd;  // names the spare even if another wait reaped it
  };
  int Start(Waiting& spare);
  // A spare on `socket`: from the factory, or forked here without one; its
  // pid, or -errno.
  pid_t Spawn(int socket);
  static void Discard(Waiting& spare);

  std::deque<Waiting> waiting_;
  ShepherdFactory factory_;
  bool factoryTried_ = false;
};

}  // namespace qv::runner
