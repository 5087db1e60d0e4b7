#include "Launch/ExitCodes.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>

namespace qv::runner {
namespace {

// What the runner (or the system) ran out of, when that is why a program
// could not start; null otherwise.
const char* ExhaustedResource(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
      return "file descriptors";
    case EAGAIN:
      return "processes";
    case ENOMEM:
      return "memory";
    default:
      return nullptr;
  }
}

}  // namespace

std::string CannotRunLine(const std::vector<std::string>& args, int error) {
  if (args.empty()) {
    return "cannot run: no program given\n";
  }
  // The runner's state, not the program's: say so, so that nobody takes it
  // for a missing or broken program.
  if (const char* resource = ExhaustedResource(error)) {
    return "cannot run '" + args[0] + "': the guest runner is out of " + resource + " (" + std::strerror(error) +
           "); try again later\n";
  }
  return "cannot run '" + args[0] + "': " + std::strerror(error) + "\n";
}

std::uint32_t CannotRunExitCode(int error) {
  if (ExhaustedResource(error) != nullptr) {
    return ExitCannotExecute;
  }
  switch (error) {
    case EACCES:
    case EPERM:
    case ENOEXEC:
    case EISDIR:
    case ETXTBSY:
      return ExitCannotExecute;
    default:
      return ExitNotFound;
  }
}

std::uint32_t ExitCodeOf(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) {
    return ExitSignalBase + static_cast<std::uint32_t>(WTERMSIG(waitStatus));
  }
  return static_cast<std::uint32_t>(WEXITSTATUS(waitStatus));
}

}  // namespace qv::runner
