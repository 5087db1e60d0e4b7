// A shepherd forked ahead of its run, waiting on a socket for the run.
//
// fork() copies the runner's page tables, and on some machines (a VM under
// another) that costs more than starting the program itself; vfork cannot
// make a process that lives on. So each loop keeps one shepherd forked in
// advance: a run hands it the command line and its pipes over a socket, and
// the loop forks the next spare while the program starts, off the run's
// critical path. An idle spare holds nothing but its socket and dies with
// the runner (PR_SET_PDEATHSIG).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "UniqueFd.h"

namespace qv::runner {

// The longest request a spare takes: a host message's command line and the
// paths execvp would try, with room for a run group's paths.
inline constexpr std::size_t MaxSpareRequestBytes = std::size_t{64} * 1024;

class ShepherdSpare {
 public:
  ShepherdSpare() = default;
  ShepherdSpare(const ShepherdSpare&) = delete;
  ShepherdSpare& operator=(const ShepherdSpare&) = delete;
  ~ShepherdSpare() { Discard(); }

  // Forks a spare unless one waits already; false when it could not.
  bool Ensure();
  // Hands a run to the spare, which becomes its shepherd: its pid, or -1
  // when the spare is gone or the request too long (then start one directly).
  pid_t Hand(const std::vector<std::string>& candidates, const std::vector<std::string>& args,
             const std::string& groupPath, const std::string& groupKillPath, int output, int status,
             int groupProcs);

 private:
  void Discard();

  pid_t pid_ = -1;
  UniqueFd socket_;
  UniqueFd pidfd_;  // names the spare even if another wait reaped it
};

}  // namespace qv::runner
