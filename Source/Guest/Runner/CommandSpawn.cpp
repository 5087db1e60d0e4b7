#include "CommandSpawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>  // environ (a GNU extension there)

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Shepherd.h"

namespace qv::runner {
namespace {

// Where execvp looks when PATH is not set.
constexpr const char* DefaultSearchPath = "/bin:/usr/bin";
// What a command's output pipe holds: a default pipe (64 KiB) wakes the
// runner, and blocks a fast writer, four times as often. Not more: an
// unprivileged user's pipes share a soft limit (fs.pipe-user-pages-soft),
// past which every new pipe of that user shrinks to one page.
constexpr int OutputPipeBytes = 256 * 1024;

// The paths execvp would try for a program, in its order: the name itself
// when it has a slash, else each PATH directory (empty: the current one).
std::vector<std::string> SearchCandidates(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return {program};
  }
  std::vector<std::string> candidates;
  if (program.empty()) {
    return candidates;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : DefaultSearchPath;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    candidates.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
    if (colon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  return candidates;
}

std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const std::string& text : strings) {
    pointers.push_back(const_cast<char*>(text.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

pid_t ForkShepherd(const std::vector<char*>& candidates, const std::vector<char*>& argv, const RunGroup& group,
                   int output, int status);

// A pipe whose ends close on exec; false with errno set.
bool MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return false;
  }
  readEnd.Reset(ends[0]);
  writeEnd.Reset(ends[1]);
  return true;
}

// The loop's oldest spare takes the run, else a shepherd is forked for it.
pid_t StartShepherd(const std::vector<std::string>& args, const RunGroup& group, ShepherdSpare* spare,
                    int output, int status) {
  // Everything the shepherd uses is made here: after the fork it may not
  // allocate.
  const std::vector<std::string> candidates = SearchCandidates(args[0]);
  if (spare != nullptr) {
    SpareRequest request;
    request.candidates = &candidates;
    request.args = &args;
    request.groupPath = &group.path;
    request.groupKillPath = &group.killPath;
    request.output = output;
    request.status = status;
    request.groupProcs = group.Valid() ? group.procs.Get() : -1;
    const pid_t pid = spare->Hand(request);
    if (pid >= 0) {
      return pid;
    }
  }
  return ForkShepherd(Pointers(candidates), Pointers(args), group, output, status);
}

}  // namespace

SpawnedCommand SpawnCommand(const std::vector<std::string>& args, const RunGroup& group, ShepherdSpare* spare) {
  SpawnedCommand command;
  if (args.empty()) {
    command.error = ENOENT;
    return command;
  }
  UniqueFd outputRead;
  UniqueFd outputWrite;
  UniqueFd statusRead;
  UniqueFd statusWrite;
  if (!MakePipe(outputRead, outputWrite) || !MakePipe(statusRead, statusWrite)) {
    command.error = errno;
    return command;
  }
  // Refused past the system's or the user's limit (EPERM, EBUSY): the
  // default pipe still works, only with more wake-ups.
  (void)::fcntl(outputRead.Get(), F_SETPIPE_SZ, OutputPipeBytes);
  const pid_t pid = StartShepherd(args, group, spare, outputWrite.Get(), statusWrite.Get());
  if (pid < 0) {
    command.error = errno;
    return command;
  }
  // Only the shepherd and the program keep write ends, so each pipe ends
  // when its last holder does.
  outputWrite.Reset();
  statusWrite.Reset();
  ::fcntl(outputRead.Get(), F_SETFL, O_NONBLOCK);
  ::fcntl(statusRead.Get(), F_SETFL, O_NONBLOCK);
  command.pid = pid;
  command.output = std::move(outputRead);
  command.status = std::move(statusRead);
  if (spare != nullptr) {
    spare->Ensure();  // the next runs', started while this one's program starts
  }
  return command;
}

namespace {

pid_t ForkShepherd(const std::vector<char*>& candidates, const std::vector<char*>& argv, const RunGroup& group,
                   int output, int status) {
  ShepherdPlan plan;
  plan.candidates = candidates.data();
  plan.argv = argv.data();
  plan.envp = environ;
  plan.output = output;
  plan.status = status;
  if (group.Valid()) {
    plan.groupProcs = group.procs.Get();
    plan.groupPath = group.path.c_str();
    plan.groupKillPath = group.killPath.c_str();
  }
  plan.runner = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    RunShepherd(plan);
  }
  return pid;
}

}  // namespace

std::string CannotRunLine(const std::vector<std::string>& args, int error) {
  if (args.empty()) {
    return "cannot run: no program given\n";
  }
  return "cannot run '" + args[0] + "': " + std::strerror(error) + "\n";
}

std::uint32_t CannotRunExitCode(int error) {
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
