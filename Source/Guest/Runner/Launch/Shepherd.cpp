#include "Launch/Shepherd.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <initializer_list>

#include "CloseDescriptors.h"
#include "Launch/PassDescriptors.h"
#include "Launch/ProgramStart.h"

namespace qv::runner {
namespace {

// Descriptors the shepherd keeps: the plan's, at most four.
constexpr int KeptDescriptors = 4;
constexpr const char* ShepherdName = "qv-shepherd";

void Report(int fd, ShepherdReport what, std::uint32_t value) {
  const ShepherdRecord record{static_cast<std::uint32_t>(what), value};
  // With SIGPIPE blocked, a runner that is gone makes this fail, not kill.
  while (::write(fd, &record, sizeof record) < 0 && errno == EINTR) {
  }
}

// The shepherd is forked with every descriptor of the runner: links,
// listeners and other runs' pipes would stay open as long as it lives.
void CloseAllBut(const ShepherdPlan& plan) {
  const int keep[KeptDescriptors] = {plan.output, plan.status, plan.input, plan.cwd};
  link::CloseAllBut(FirstOwnDescriptor, keep, KeptDescriptors);
}


// Sends SIGKILL to each pid of a list of decimal numbers fed to it in
// pieces, a number possibly cut between two of them. Allocates nothing: it
// runs in the shepherd after a fork.
class PidListKiller {
 public:
  void Feed(const char* text, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text[i];
      if (c >= '0' && c <= '9') {
        pid_ = pid_ * 10 + (c - '0');
        inNumber_ = true;
        continue;
      }
      EndNumber();
    }
  }

  // Kills the last number when the list ends inside it; whether any was.
  bool Finish() {
    EndNumber();
    return any_;
  }

 private:
  void EndNumber() {
    if (inNumber_) {
      ::kill(static_cast<pid_t>(pid_), SIGKILL);
      any_ = true;
    }
    pid_ = 0;
    inNumber_ = false;
  }

  long pid_ = 0;
  bool inNumber_ = false;
  bool any_ = false;
};

// SIGKILL to each child this thread has now; false when it has none.
bool KillChildren() {
  const int list = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (list < 0) {
    return false;
  }
  PidListKiller killer;
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(list, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    killer.Feed(buffer, static_cast<std::size_t>(got));
  }
  ::close(list);
  return killer.Finish();
}

struct Flock {
  const ShepherdPlan& plan;
  pid_t program = -1;
  bool programReported = false;

  void Reaped(pid_t pid, int status) {
    if (pid == program && !programReported) {
      programReported = true;
      Report(plan.status, ShepherdReport::ProgramEnded, static_cast<std::uint32_t>(status));
    }
  }

  // Ends everything that descends from the program. A child that forks
  // while it is being killed leaves its new child to us: the next round
  // kills it, and the loop ends only when no child is left. Children are
  // listed only once they are ours, so a waited-for child is always killed.
  void EndAll() {
    // The program's process group first: the kernel kills a group in one
    // step that no fork inside it can outrun, where the rounds below, a
    // generation at a time, can lose to a fork storm on a busy machine
    // (each reaped child frees a slot its grandchildren fork into). Only
    // while the program is unreaped: its pid, and so its group's number,
    // cannot belong to anyone else until then.
    if (program > 0 && !programReported) {
      ::kill(-program, SIGKILL);
    }
    for (;;) {
      KillChildren();
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, 0);
      if (pid > 0) {
        Reaped(pid, status);
        continue;
      }
      if (errno != EINTR) {
        return;  // ECHILD: nothing of the run is left
      }
    }
  }

  [[noreturn]] static void Leave() { ::_exit(0); }
};

sigset_t WaitedSignals() {
  sigset_t waited;
  sigemptyset(&waited);
  for (int number : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
    sigaddset(&waited, number);
  }
  return waited;
}

// Starts the program; a start that failed is reported and ends the shepherd.
void Launch(Flock& flock) {
  const ShepherdPlan& plan = flock.plan;
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int started = devNull < 0 ? -errno : 0;
  if (started == 0) {
    ProgramPlan program;
    program.candidates = plan.candidates;
    program.argv = plan.argv;
    program.envp = plan.envp;
    program.input = plan.input >= 0 ? plan.input : devNull;
    program.output = plan.output;
    program.cwd = plan.cwd;
    program.credentials = plan.credentials;
    StartedProgram child;  // never with a pidfd: it has no group
    started = StartProgram(program, child);
    flock.program = child.pid;
    ::close(devNull);
  }
  // Only the program's own tree holds the output pipe, so it ends with them;
  // its input and directory are its own too.
  ::close(plan.output);
  for (int fd : {plan.input, plan.cwd}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  if (started < 0) {
    if (flock.program > 0) {
      ::waitpid(flock.program, nullptr, 0);
    }
    Report(plan.status, ShepherdReport::CannotStart, static_cast<std::uint32_t>(-started));
    flock.Leave();
  }
}

// Reaps until no child is left, or ends the run on an end signal.
[[noreturn]] void Watch(Flock& flock) {
  const sigset_t waited = WaitedSignals();
  for (;;) {
    siginfo_t info;
    const int number = ::sigwaitinfo(&waited, &info);
    if (number < 0) {
      continue;
    }
    if (number != SIGCHLD) {
      flock.EndAll();
      flock.Leave();
    }
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid > 0) {
        flock.Reaped(pid, status);
        continue;
      }
      if (pid < 0 && errno == ECHILD) {
        flock.Leave();  // the program and all it left behind have ended
      }
      break;
    }
  }
}

}  // namespace

void PrepareShepherd() {
  // The end signals and SIGCHLD are taken with sigwaitinfo; SIGPIPE stays
  // blocked so that a gone runner cannot kill the shepherd mid-report.
  sigset_t blocked = WaitedSignals();
  sigaddset(&blocked, SIGPIPE);
  ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
  // The program starts with every signal at its default (the runner
  // ignores SIGPIPE; handlers do not survive execve anyway).
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction action {};
    if (::sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      action.sa_handler = SIG_DFL;
      ::sigaction(number, &action, nullptr);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Named apart from the runner, so that ps and whoever looks for the
  // runner by name among a run's ancestors tell the two apart.
  ::prctl(PR_SET_NAME, ShepherdName);
}

void RunShepherd(const ShepherdPlan& plan) {
  if (!plan.prepared) {
    PrepareShepherd();
  }
  // Tied to the thread that forked us; the runner's loops end their runs
  // before their threads end, so it only ever fires when the runner dies.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  Flock flock{plan};
  if (::getppid() != plan.runner) {
    flock.Leave();  // the runner died before the signal was armed
  }
  CloseAllBut(plan);
  Launch(flock);
  Watch(flock);
}

}  // namespace qv::runner
