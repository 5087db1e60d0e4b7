// Starts one command for a run: the program found on PATH directly (no
// shell), with standard input from /dev/null and standard output and error
// together on one pipe that the runner reads. Either in a cgroup of its own
// as the calling thread's child, whose end a pidfd tells; or under a
// shepherd (Shepherd.h), whose status pipe tells whether it started and how
// it ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Containment.h"
#include "RunCredentials.h"
#include "ShepherdSpare.h"
#include "UniqueFd.h"

namespace qv::runner {

// Exit codes for a command that never started, as shells report them.
inline constexpr std::uint32_t ExitCannotExecute = 126;
inline constexpr std::uint32_t ExitNotFound = 127;
// A command ended by signal N reports ExitSignalBase + N.
inline constexpr std::uint32_t ExitSignalBase = 128;

struct SpawnedCommand {
  pid_t pid = -1;   // the shepherd's, or the program's in a group
  UniqueFd output;  // read end, non-blocking
  UniqueFd status;  // the shepherd's reports (non-blocking), or the program's pidfd
  int error = 0;    // errno when it could not be started
};

// Under a shepherd: the calling loop's spare takes the run when it can;
// else a shepherd is forked for it. The program runs as `credentials`
// (RunCredentials.h; null: the runner's user); a run that changes them
// has a shepherd forked for it, since spares take only the runner's.
SpawnedCommand SpawnCommand(const std::vector<std::string>& args, ShepherdSpare* spare,
                            const RunCredentials* credentials = nullptr);

// In `group`, as the calling thread's own child: nothing between the runner
// and the program. A program that cannot be started is reaped here and its
// errno given.
SpawnedCommand SpawnInGroup(const std::vector<std::string>& args, const RunGroup& group,
                            const RunCredentials* credentials = nullptr);

// The line and exit code reported for a command that could not be started;
// one the runner could not start for want of descriptors, processes or
// memory says so and reports 126 ("cannot run"), never 127 ("not found").
std::string CannotRunLine(const std::vector<std::string>& args, int error);
std::uint32_t CannotRunExitCode(int error);

// The exit code reported for a wait status: the exit status, or 128 + signal.
std::uint32_t ExitCodeOf(int waitStatus);

}  // namespace qv::runner
