#include "CommandSpawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>  // environ (a GNU extension there)

#include <cerrno>
#include <csignal>
#include <cstring>

namespace qv::runner {
namespace {

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attributes{};
  posix_spawn_file_actions_t actions{};
  bool haveAttributes = false;
  bool haveActions = false;
  ~SpawnSetup() {
    if (haveActions) {
      posix_spawn_file_actions_destroy(&actions);
    }
    if (haveAttributes) {
      posix_spawnattr_destroy(&attributes);
    }
  }
};

int Prepare(SpawnSetup& setup, int outputWriteEnd) {
  int error = posix_spawnattr_init(&setup.attributes);
  if (error != 0) {
    return error;
  }
  setup.haveAttributes = true;
  // Its own group, every signal at its default and none blocked: the runner
  // blocks SIGCHLD and friends for its signalfd and ignores SIGPIPE.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  error = posix_spawnattr_setflags(&setup.attributes,
                                   POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (error == 0) {
    error = posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  if (error == 0) {
    error = posix_spawnattr_setsigmask(&setup.attributes, &none);
  }
  if (error == 0) {
    error = posix_spawnattr_setsigdefault(&setup.attributes, &all);
  }
  if (error != 0) {
    return error;
  }
  error = posix_spawn_file_actions_init(&setup.actions);
  if (error != 0) {
    return error;
  }
  setup.haveActions = true;
  error = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (error == 0) {
    error = posix_spawn_file_actions_adddup2(&setup.actions, outputWriteEnd, STDOUT_FILENO);
  }
  if (error == 0) {
    error = posix_spawn_file_actions_adddup2(&setup.actions, outputWriteEnd, STDERR_FILENO);
  }
  return error;
}

}  // namespace

SpawnedCommand SpawnCommand(const std::vector<std::string>& args) {
  SpawnedCommand command;
  if (args.empty()) {
    command.error = ENOENT;
    return command;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    command.error = errno;
    return command;
  }
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);

  SpawnSetup setup;
  int error = Prepare(setup, writeEnd.Get());
  if (error != 0) {
    command.error = error;
    return command;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  error = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
  if (error != 0) {
    command.error = error;
    return command;
  }
  // Only the child keeps a write end, so the pipe ends when the command's
  // last holder does.
  writeEnd.Reset();
  ::fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK);
  command.pid = pid;
  command.output = std::move(readEnd);
  return command;
}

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
