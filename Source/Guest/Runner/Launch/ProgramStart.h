// Starting a run's program: the one child that a shepherd, or the runner's
// loop for a run in a group of its own, makes for it with vfork. The child
// is set up as a shell would set up a command, then execs the program.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "Launch/RunCredentials.h"

namespace qv::runner {

struct ProgramPlan {
  char* const* candidates = nullptr;  // paths to execve in turn, null-terminated
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int input = -1;       // becomes standard input (/dev/null, or what the host handed over)
  int output = -1;      // becomes standard output and error
  int groupDir = -1;    // the run's group, to start the program in (CloneIntoGroup.h)
  int groupProcs = -1;  // else its cgroup.procs, for the program to move itself there; or -1
  int cwd = -1;         // a directory to start in (entered as the program's user), or -1
  // Signals whose disposition the starter set to SIG_IGN, which execve
  // would pass on: reset to their defaults in the child. Null-terminated by 0.
  const int* ignoredSignals = nullptr;
  // Whose the program runs as (RunCredentials.h); null: the starter's.
  const RunCredentials* credentials = nullptr;
};

// The child a start made: its pid (-1: none), and its pidfd when it was
// started in its group (-1 otherwise).
struct StartedProgram {
  pid_t pid = -1;
  int pidfd = -1;
};

// Starts the program: 0 once it runs, or -errno of a failed start (its pid
// then names a child that has exited, not yet reaped, or is -1 when there
// is none). Makes only async-signal-safe calls and allocates nothing, so it
// may run in a forked child of a threaded process.
int StartProgram(const ProgramPlan& plan, StartedProgram& started);

}  // namespace qv::runner
