#include "Launch/CommandSpawn.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>  // environ (a GNU extension there)

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Launch/OutputPipe.h"
#include "Launch/ProgramStart.h"
#include "Launch/Shepherd.h"

namespace qv::runner {
namespace {

// Where execvp looks when PATH is not set.
constexpr const char* DefaultSearchPath = "/bin:/usr/bin";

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

pid_t ForkShepherd(const std::vector<char*>& candidates, const std::vector<char*>& argv, int output, int status,
                   const LaunchSettings& settings);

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
pid_t StartShepherd(const std::vector<std::string>& args, ShepherdSpare* spare, int output, int status,
                    const LaunchSettings& settings) {
  // Everything the shepherd uses is made here: after the fork it may not
  // allocate.
  const std::vector<std::string> candidates = SearchCandidates(args[0]);
  if (spare != nullptr && settings.Plain()) {
    SpareRequest request;
    request.candidates = &candidates;
    request.args = &args;
    request.output = output;
    request.status = status;
    const pid_t pid = spare->Hand(request);
    if (pid >= 0) {
      return pid;
    }
  }
  return ForkShepherd(Pointers(candidates), Pointers(args), output, status, settings);
}

// A pipe for a command's output: its read end non-blocking, larger than
// the default where the limits allow; false with errno set.
bool MakeOutputPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  if (!MakePipe(readEnd, writeEnd)) {
    return false;
  }
  // Refused past the system's or the user's limit (EPERM, EBUSY): the
  // default pipe still works, only with more wake-ups.
  (void)::fcntl(readEnd.Get(), F_SETPIPE_SZ, OutputPipeBytes);
  ::fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK);
  return true;
}

// What every command starts with: a program to run and its output pipe;
// 0, or the errno of why it cannot start.
int OpenOutput(const std::vector<std::string>& args, UniqueFd& readEnd, UniqueFd& writeEnd) {
  if (args.empty()) {
    return ENOENT;
  }
  return MakeOutputPipe(readEnd, writeEnd) ? 0 : errno;
}

// The signals the runner ignores, which a program must not inherit so:
// read once, since the runner sets its dispositions before it serves.
const int* IgnoredSignals() {
  static const std::vector<int> ignored = [] {
    std::vector<int> numbers;
    for (int number = 1; number < NSIG; ++number) {
      struct sigaction action {};
      if (::sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
        numbers.push_back(number);
      }
    }
    numbers.push_back(0);
    return numbers;
  }();
  return ignored.data();
}

// Standard input for every program started in a group: opened once, since
// an open per run is a path walk on the short command's way. It stays open
// for the runner's life.
int SharedDevNull() {
  static std::atomic<int> shared{-1};
  int devNull = shared.load(std::memory_order_acquire);
  if (devNull >= 0) {
    return devNull;
  }
  // Tried again on the next run after a failure (out of descriptors).
  devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int none = -1;
  if (devNull >= 0 && !shared.compare_exchange_strong(none, devNull, std::memory_order_acq_rel)) {
    ::close(devNull);  // another loop's came first
    return none;
  }
  return devNull;
}

// Reaps a program that failed to start: it has exited, or is killed.
void ReapStarted(pid_t pid) {
  while (::waitpid(pid, nullptr, __WNOTHREAD) < 0 && errno == EINTR) {
  }
}

}  // namespace

SpawnedCommand SpawnCommand(const std::vector<std::string>& args, ShepherdSpare* spare,
                            const LaunchSettings& settings) {
  SpawnedCommand command;
  UniqueFd outputRead;
  UniqueFd outputWrite;
  UniqueFd statusRead;
  UniqueFd statusWrite;
  command.error = OpenOutput(args, outputRead, outputWrite);
  if (command.error == 0 && !MakePipe(statusRead, statusWrite)) {
    command.error = errno;
  }
  if (command.error != 0) {
    return command;
  }
  const pid_t pid = StartShepherd(args, spare, outputWrite.Get(), statusWrite.Get(), settings);
  if (pid < 0) {
    command.error = errno;
    return command;
  }
  // Only the shepherd and the program keep write ends, so each pipe ends
  // when its last holder does.
  outputWrite.Reset();
  statusWrite.Reset();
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

pid_t ForkShepherd(const std::vector<char*>& candidates, const std::vector<char*>& argv, int output, int status,
                   const LaunchSettings& settings) {
  const std::vector<char*> environment =
      settings.environment != nullptr ? Pointers(*settings.environment) : std::vector<char*>{};
  ShepherdPlan plan;
  plan.candidates = candidates.data();
  plan.argv = argv.data();
  plan.envp = settings.environment != nullptr ? environment.data() : environ;
  plan.input = settings.input;
  plan.cwd = settings.cwd;
  plan.credentials =
      settings.credentials != nullptr && settings.credentials->change ? settings.credentials : nullptr;
  plan.output = output;
  plan.status = status;
  plan.runner = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    RunShepherd(plan);
  }
  return pid;
}

}  // namespace

SpawnedCommand SpawnInGroup(const std::vector<std::string>& args, const RunGroup& group,
                            const LaunchSettings& settings) {
  SpawnedCommand command;
  UniqueFd outputRead;
  UniqueFd outputWrite;
  command.error = OpenOutput(args, outputRead, outputWrite);
  if (command.error != 0) {
    return command;
  }
  const int devNull = SharedDevNull();
  if (devNull < 0) {
    command.error = errno;
    return command;
  }
  // Everything the child uses is made here: it shares this memory.
  const std::vector<std::string> candidates = SearchCandidates(args[0]);
  const std::vector<char*> candidatePointers = Pointers(candidates);
  const std::vector<char*> argv = Pointers(args);
  const std::vector<char*> environment =
      settings.environment != nullptr ? Pointers(*settings.environment) : std::vector<char*>{};
  ProgramPlan plan;
  plan.candidates = candidatePointers.data();
  plan.argv = argv.data();
  plan.envp = settings.environment != nullptr ? environment.data() : environ;
  plan.input = settings.input >= 0 ? settings.input : devNull;
  plan.cwd = settings.cwd;
  plan.credentials = settings.credentials;
  plan.output = outputWrite.Get();
  plan.groupDir = group.dir.Get();
  plan.groupProcs = group.procs.Get();
  plan.ignoredSignals = IgnoredSignals();
  int failure = 0;
  int pidfd = -1;
  const pid_t pid = StartProgram(plan, failure, pidfd);
  UniqueFd exit(pidfd);
  if (failure != 0) {
    if (pid > 0) {
      ReapStarted(pid);
    }
    command.error = failure;
    return command;
  }
  if (!exit.Valid()) {
    // Its pid stays its own until this thread reaps it, so the pidfd names it.
    exit.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  if (!exit.Valid()) {
    // Without a pidfd (kernels before 5.3) nothing would tell its end.
    command.error = errno;
    ::kill(pid, SIGKILL);
    ReapStarted(pid);
    return command;
  }
  command.pid = pid;
  command.output = std::move(outputRead);
  command.status = std::move(exit);
  return command;
}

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
