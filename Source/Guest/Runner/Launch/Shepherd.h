// A run's shepherd: where the runner cannot give runs cgroups of their own
// (Containment.h), the one process between the runner and a run's program,
// and what holds the run together.
//
// A process group or session is no boundary (setsid, setpgid and a daemon's
// double fork all leave one), and the runner alone cannot outlive its own
// SIGKILL. So each such run gets a shepherd, forked from the runner, that
//   - is a child subreaper: whatever the program's descendants orphan,
//     whatever session or group they moved to, is re-parented to it, so a
//     run's containment is exactly the shepherd's descendants;
//   - has PR_SET_PDEATHSIG tied to the runner, so when the runner dies,
//     even by SIGKILL, the shepherd is told and ends the run itself;
//   - ends the run on SIGTERM (the runner's kill, or the runner's death):
//     SIGKILL to each direct child, reap, and again until none is left,
//     since everything that loses its parent lands here;
//   - reports the program's wait status on the status pipe as soon as it
//     has it, and stays while the program's leftovers run, exiting once it
//     has no child left.
//
// It is forked from a threaded process, so it makes only async-signal-safe
// calls: everything it needs is prepared before the fork.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "Launch/RunCredentials.h"

namespace qv::runner {

// What a shepherd tells its runner on the status pipe, one record at a time
// (a pipe write this small is atomic).
enum class ShepherdReport : std::uint32_t {
  ProgramEnded = 1,  // value: the program's wait status
  CannotStart = 2,   // value: errno of the failed start; the shepherd ends
};

struct ShepherdRecord {
  std::uint32_t what = 0;
  std::uint32_t value = 0;
};

struct ShepherdPlan {
  char* const* candidates = nullptr;  // paths to execve in turn, null-terminated
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int output = -1;       // write end of the run's output pipe
  int status = -1;       // write end of the status pipe
  int input = -1;        // the program's standard input, or -1 for /dev/null
  int cwd = -1;          // the program's directory, or -1 for the runner's
  pid_t runner = -1;  // the runner's pid, to notice it died before the fork returned
  bool prepared = false;  // PrepareShepherd has run in this process
  const RunCredentials* credentials = nullptr;  // the program's, or null: the runner's
};

// What a shepherd sets up that no run decides: its signals and its being a
// subreaper. A spare does it while it waits, off the run's critical path.
void PrepareShepherd();

// Becomes the shepherd; never returns.
[[noreturn]] void RunShepherd(const ShepherdPlan& plan);

}  // namespace qv::runner
