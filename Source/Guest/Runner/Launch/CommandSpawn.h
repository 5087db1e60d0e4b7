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

#include "Containment/Containment.h"
#include "Launch/ProgramStart.h"
#include "Launch/RunCredentials.h"
#include "Launch/ShepherdSpare.h"
#include "UniqueFd.h"

namespace qv::runner {

// Exit codes for a command that never started, as shells report them.
inline constexpr std::uint32_t ExitCannotExecute = 126;
inline constexpr std::uint32_t ExitNotFound = 127;
// A command ended by signal N reports ExitSignalBase + N.
inline constexpr std::uint32_t ExitSignalBase = 128;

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

struct SpawnedCommand {
  pid_t pid = -1;   // the shepherd's, or the program's in a group
  UniqueFd output;  // read end, non-blocking
  UniqueFd status;  // the shepherd's reports (non-blocking), or the program's pidfd
  int error = 0;    // errno when it could not be started
};

// Under a shepherd: the calling loop's spare takes the run when it can;
// else a shepherd is forked for it. A run with settings that change the
// program's start (LaunchSettings: another user, environment, directory or
// input) has a shepherd forked for it, since spares take only plain runs.
SpawnedCommand SpawnCommand(const std::vector<std::string>& args, ShepherdSpare* spare,
                            const LaunchSettings& settings = {});

// In `group`, as the calling thread's own child: nothing between the runner
// and the program. A program that cannot be started is reaped here and its
// errno given.
SpawnedCommand SpawnInGroup(const std::vector<std::string>& args, const RunGroup& group,
                            const LaunchSettings& settings = {});

// The line and exit code reported for a command that could not be started;
// one the runner could not start for want of descriptors, processes or
// memory says so and reports 126 ("cannot run"), never 127 ("not found").
std::string CannotRunLine(const std::vector<std::string>& args, int error);
std::uint32_t CannotRunExitCode(int error);

// The exit code reported for a wait status: the exit status, or 128 + signal.
std::uint32_t ExitCodeOf(int waitStatus);

}  // namespace qv::runner
