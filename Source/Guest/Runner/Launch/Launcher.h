// Starting a run's program: one launcher, two ways, picked once for a
// loop from what containment the runner has (ProcessGroups.h).
//
//   GroupLauncher.h     in a cgroup v2 group of its own, as the calling
//                       thread's own child; its pidfd tells its end
//   ShepherdLauncher.h  under a shepherd (Shepherd.h), the subreaper that
//                       holds the run where there are no groups; its status
//                       pipe tells whether it started and how it ended
//
// Either way the program is found on PATH directly (no shell), takes its
// standard input from /dev/null unless the run hands one over, and writes
// its output and errors together into one pipe that the runner reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Containment/ProcessGroups.h"
#include "Launch/RunCredentials.h"
#include "UniqueFd.h"

namespace qv::runner {

// What a run with options changes about its program's start; the default
// changes nothing.
struct LaunchSettings {
  const std::vector<std::string>* environment = nullptr;  // every NAME=VALUE, or null: the runner's
  int input = -1;                                         // standard input, or -1: /dev/null
  int cwd = -1;                                           // a directory, or -1: the runner's
  const RunCredentials* credentials = nullptr;            // RunCredentials.h; null: the runner's
  bool Plain() const {
    return environment == nullptr && input < 0 && cwd < 0 && (credentials == nullptr || !credentials->change);
  }
};

// A program started for a run.
struct Launched {
  pid_t pid = -1;   // the program's in a group, else its shepherd's
  UniqueFd output;  // the read end of its output pipe, non-blocking
  // In a group: the program's pidfd. Under a shepherd: the shepherd's
  // status pipe (non-blocking), which ends when the shepherd does.
  UniqueFd exitWatch;
  std::uint64_t groupKey = 0;  // non-zero: in a group, registered under this key
  RunGroup group;              // the group, while groupKey is non-zero
};

class GroupLauncher;
class ShepherdLauncher;

// Both ways have this Start, and the launcher hands each run to the one it
// picked. A closed set of two, picked once: dispatched by which is set, not
// by a virtual call, whose sanitizer check (UBSan's vptr, which probes
// memory through a pipe) fails when the runner is out of descriptors, just
// when a run must be refused cleanly.
class Launcher {
 public:
  // Runs as `groups` holds them: in groups of their own when it has groups,
  // else under shepherds. Once `groups` is configured; for the calling
  // thread alone, which reaps what it starts.
  explicit Launcher(ProcessGroups& groups);
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  ~Launcher();

  // Starts args' program for a run of `unit`. It is registered for its
  // unit's kills (ProcessGroups.h) before it can run, so that a kill that
  // arrives from now on ends it. 0 with `launched` filled, or -errno of
  // why it could not be started (ExitCodes.h tells it).
  int Start(const std::vector<std::string>& args, UnitKey unit, const LaunchSettings& settings,
            Launched& launched);

 private:
  // Exactly one is set.
  std::unique_ptr<GroupLauncher> inGroups_;
  std::unique_ptr<ShepherdLauncher> underShepherds_;
};

// When argv asks this process to be a launcher's helper (the shepherds'
// factory, ShepherdFactory.h), serves as one and never returns. Call first
// thing in main.
void ServeLaunchHelperIfAsked(int argc, char** argv);

}  // namespace qv::runner
