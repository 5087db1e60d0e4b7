#include "Launch/GroupLauncher.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>  // environ (a GNU extension there)

#include <atomic>
#include <cerrno>
#include <csignal>

#include "Base/Pidfd.h"
#include "Launch/OutputPipe.h"
#include "Launch/ProgramArgs.h"
#include "Launch/ProgramStart.h"
#include "Launch/StartSeam.h"

namespace qv::runner {
namespace {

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
// for the runner's life. The descriptor, or -errno.
int SharedDevNull() {
  static std::atomic<int> shared{-1};
  int devNull = shared.load(std::memory_order_acquire);
  if (devNull >= 0) {
    return devNull;
  }
  // Tried again on the next run after a failure (out of descriptors).
  devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) {
    return -errno;
  }
  int none = -1;
  if (!shared.compare_exchange_strong(none, devNull, std::memory_order_acq_rel)) {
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

// Starts the program in `group` as the calling thread's child: 0 with its
// pid, output and pidfd in `launched`, or -errno. A program that cannot be
// started is reaped here.
int StartInGroup(const std::vector<std::string>& args, const RunGroup& group, const LaunchSettings& settings,
                 Launched& launched) {
  UniqueFd outputRead;
  UniqueFd outputWrite;
  const int opened = args.empty() ? -ENOENT : OpenOutputPipe(outputRead, outputWrite);
  if (opened < 0) {
    return opened;
  }
  const int devNull = SharedDevNull();
  if (devNull < 0) {
    return devNull;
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
  StartedProgram child;
  const int started = StartProgram(plan, child);
  UniqueFd exit(child.pidfd);
  if (started < 0) {
    if (child.pid > 0) {
      ReapStarted(child.pid);
    }
    return started;
  }
  if (!exit.Valid()) {
    // Its pid stays its own until this thread reaps it, so the pidfd names it.
    const int pidfd = OpenPidfd(child.pid);
    if (pidfd < 0) {
      // Without a pidfd (kernels before 5.3) nothing would tell its end.
      ::kill(child.pid, SIGKILL);
      ReapStarted(child.pid);
      return pidfd;
    }
    exit.Reset(pidfd);
  }
  launched.pid = child.pid;
  launched.output = std::move(outputRead);
  launched.exitWatch = std::move(exit);
  return 0;
}

}  // namespace

int GroupLauncher::Start(const std::vector<std::string>& args, UnitKey unit, const LaunchSettings& settings,
                         Launched& launched) {
  RunGroup group = groups_.Cgroups().TakeRunGroup();
  if (!group.Valid()) {
    return fallback_.Start(args, unit, settings, launched);  // no group now: a shepherd holds it
  }
  const std::uint64_t key = groups_.AddGroupRun(unit, group);
  const int started = StartInGroup(args, group, settings, launched);
  if (started < 0) {
    // Forgotten before the group can serve another unit's run; not kept
    // when a kill came while the start failed.
    const bool killed = groups_.ForgetGroupRun(key);
    groups_.Cgroups().GiveBack(std::move(group), false, killed);
    return started;
  }
  AtStartSeam();
  groups_.GroupRunStarted(key);
  launched.groupKey = key;
  launched.group = std::move(group);
  return 0;
}

}  // namespace qv::runner
