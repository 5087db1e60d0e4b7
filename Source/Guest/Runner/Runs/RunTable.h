// The runs one loop started, each in one state of its life (RunLife.h),
// and the one place where a run is forgotten.
//
// A run in a group learns how its program ended from the program's pidfd,
// and that nothing of it is left from its group's cgroup.events. A run
// under a shepherd learns both from the shepherd's status pipe. Either way
// the loop that started it reaps it on its own thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Base/EpollInterest.h"
#include "Base/LoopToken.h"
#include "Containment/ProcessGroups.h"
#include "Launch/Launcher.h"
#include "Runs/RunLife.h"
#include "UniqueFd.h"

namespace qv::runner {

// The epoll sources of a loop's runs (Base/LoopToken.h); id: the run's.
enum class RunSource : std::uint8_t {
  Output = SourceIn(SourceBlock::Runs, 1),  // its output pipe
  Exit = SourceIn(SourceBlock::Runs, 2),    // its exit watch
};

struct Run {
  std::uint64_t id = 0;
  std::uint64_t linkId = 0;  // 0 once its link is gone
  std::uint32_t unit = 0;
  pid_t pid = -1;  // its program's in a group, else its shepherd's
  RunState state = RunState::Running;  // moved only by RunSet::Move
  std::uint32_t exitCode = 0;          // once Exited
  std::string program;         // for the line when it cannot start
  bool reaped = false;         // its number may name another process now
  int reapedStatus = 0;        // once reaped
  std::uint64_t groupKey = 0;  // its entry in ProcessGroups (never 0) while it has a group
  RunGroup group;              // while anything of it may run there
  UniqueFd output;
  // In a group: the program's pidfd until it is reaped, then the group's
  // cgroup.events while anything still runs there. Under a shepherd: its
  // status pipe, which ends when the shepherd does. Closed once nothing of
  // the run is left.
  UniqueFd exitWatch;
  // Held by its group, with no shepherd; it has its group until it is retired.
  bool InGroup() const { return groupKey != 0; }
  // Declared after the descriptors, so they leave the epoll set first.
  EpollInterest outputInterest;
  EpollInterest exitInterest;
};

class RunTable {
 public:
  // Starts a run's program (Launcher.h) through this loop's launcher,
  // picked at its first run from the containment `groups` has by then: 0,
  // or -errno of why it could not be started.
  int Launch(ProcessGroups& groups, const std::vector<std::string>& args, UnitKey unit,
             const LaunchSettings& settings, Launched& launched);
  // Takes the launched command over; its exit is watched from the next turn.
  Run& Add(EpollSet& epoll, std::uint64_t linkId, std::uint32_t unit, Launched&& command);
  Run* Find(std::uint64_t id);
  Run* FindByPid(pid_t pid);
  bool Empty() const { return runs_.empty(); }
  std::vector<std::uint64_t> Ids() const;

  // After its program or shepherd is reaped: the number may soon name another process.
  void ForgetPid(Run& run);
  // The one place a run is forgotten: its watches and descriptors close.
  void Forget(Run& run);

 private:
  std::unordered_map<std::uint64_t, Run> runs_;
  std::unordered_map<pid_t, std::uint64_t> byPid_;
  std::uint64_t nextId_ = 1;
  std::optional<Launcher> launcher_;  // destroyed first, on the loop's thread, which reaps its idle spares
};

}  // namespace qv::runner
