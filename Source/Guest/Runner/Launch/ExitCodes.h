// The exit code a run reports: its program's, or, when the program could
// not be started, the one a shell would give, with a line that says why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::runner {

// Exit codes for a command that never started, as shells report them.
inline constexpr std::uint32_t ExitCannotExecute = 126;
inline constexpr std::uint32_t ExitNotFound = 127;
// A command ended by signal N reports ExitSignalBase + N.
inline constexpr std::uint32_t ExitSignalBase = 128;

// The line and exit code reported for a command that could not be started
// for the (positive) errno `error`; one the runner could not start for want
// of descriptors, processes or memory says so and reports 126 ("cannot
// run"), never 127 ("not found").
std::string CannotRunLine(const std::vector<std::string>& args, int error);
std::uint32_t CannotRunExitCode(int error);

// The exit code reported for a wait status: the exit status, or 128 + signal.
std::uint32_t ExitCodeOf(int waitStatus);

}  // namespace qv::runner
