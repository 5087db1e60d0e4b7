// The commands one loop started, each in exactly one phase, and the one
// place where a run is forgotten.
//
//   Running   its link is there and the command has not been reaped
//   Exited    reaped; the rest of its output still goes to its link, then
//             its exit message, and it is retired
//   Orphaned  its link is gone: killed, waiting to be reaped, then retired
//
// A run learns of its command's end through a pidfd, so the loop that
// started it reaps it on its own thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "EpollInterest.h"
#include "ProcessGroups.h"
#include "UniqueFd.h"

namespace qv::runner {

enum class RunPhase { Running, Exited, Orphaned };

struct Run {
  std::uint64_t id = 0;
  std::uint64_t linkId = 0;  // 0 once Orphaned
  std::uint32_t unit = 0;
  pid_t pid = -1;  // also its process group
  RunPhase phase = RunPhase::Running;
  std::uint32_t exitCode = 0;  // once Exited
  UniqueFd output;
  UniqueFd exitWatch;  // the pidfd: readable once the command has ended
  // Declared after the descriptors, so they leave the epoll set first.
  EpollInterest outputInterest;
  EpollInterest exitInterest;
};

// A command started for a run, or why it could not be.
struct Launched {
  pid_t pid = -1;
  UniqueFd output;
  UniqueFd exitWatch;
  int error = 0;
};

// Spawns the command, registers it for its unit's kills and opens its pidfd.
Launched LaunchCommand(ProcessGroups& groups, const std::vector<std::string>& args, std::uint32_t unit);

class RunTable {
 public:
  // Takes the launched command over; its exit is watched from the next turn.
  Run& Add(EpollSet& epoll, std::uint64_t linkId, std::uint32_t unit, Launched&& command);
  Run* Find(std::uint64_t id);
  Run* FindByPid(pid_t pid);
  bool Empty() const { return runs_.empty(); }
  std::vector<std::uint64_t> Ids() const;

  // After its command is reaped: the number may soon name another process.
  void ForgetPid(Run& run);
  // The one place a run is forgotten: its watches and descriptors close.
  void Forget(Run& run);

 private:
  std::unordered_map<std::uint64_t, Run> runs_;
  std::unordered_map<pid_t, std::uint64_t> byPid_;
  std::uint64_t nextId_ = 1;
};

}  // namespace qv::runner
