// The runs one loop started, each in exactly one phase, and the one place
// where a run is forgotten.
//
//   Running   its link is there and its program has not ended
//   Exited    the program ended; the rest of its output still goes to its
//             link, then its exit message
//   Lingering the exit message went out, but what the program left behind
//             still runs under its shepherd: ended by a kill of its unit or
//             when its link goes, retired when its shepherd ends
//   Orphaned  its link is gone: killed, waiting for its shepherd to end
//
// A run learns how its program ended, and that its shepherd ended, from the
// shepherd's status pipe, so the loop that started it reaps it on its own
// thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "EpollInterest.h"
#include "ProcessGroups.h"
#include "ShepherdSpare.h"
#include "UniqueFd.h"

namespace qv::runner {

enum class RunPhase { Running, Exited, Lingering, Orphaned };

struct Run {
  std::uint64_t id = 0;
  std::uint64_t linkId = 0;  // 0 once Orphaned
  std::uint32_t unit = 0;
  pid_t pid = -1;  // its shepherd's
  RunPhase phase = RunPhase::Running;
  std::uint32_t exitCode = 0;  // once Exited
  std::string program;         // for the line when it cannot start
  bool shepherdReaped = false;  // its number may name another process now
  int shepherdStatus = 0;       // once reaped
  UniqueFd output;
  UniqueFd exitWatch;  // the shepherd's status pipe; ends when the shepherd does
  bool ShepherdGone() const { return !exitWatch.Valid(); }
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

// Makes the run's group (when runs get one), spawns its shepherd and
// registers it for its unit's kills.
// What a loop makes ahead of its next run, off that run's critical path:
// a forked shepherd and, when runs get one, a group (mkdir and rmdir of a
// cgroup cost as much as a fork).
struct RunSpares {
  ShepherdSpare shepherd;
  RunGroup group;
  ~RunSpares() {
    group.procs.Reset();
    CgroupRoot::RemoveRunGroup(group.path);
  }
};

Launched LaunchCommand(ProcessGroups& groups, RunSpares& spares, const std::vector<std::string>& args,
                       std::uint32_t unit);

class RunTable {
 public:
  // Takes the launched command over; its exit is watched from the next turn.
  Run& Add(EpollSet& epoll, std::uint64_t linkId, std::uint32_t unit, Launched&& command);
  Run* Find(std::uint64_t id);
  Run* FindByPid(pid_t pid);
  bool Empty() const { return runs_.empty(); }
  std::vector<std::uint64_t> Ids() const;
  RunSpares& Spares() { return spares_; }

  // After its shepherd is reaped: the number may soon name another process.
  void ForgetPid(Run& run);
  // The one place a run is forgotten: its watches and descriptors close.
  void Forget(Run& run);

 private:
  std::unordered_map<std::uint64_t, Run> runs_;
  std::unordered_map<pid_t, std::uint64_t> byPid_;
  std::uint64_t nextId_ = 1;
  RunSpares spares_;
};

}  // namespace qv::runner
