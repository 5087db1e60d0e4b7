#include "Launch/ProgramStart.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "Containment/CloneIntoGroup.h"

namespace qv::runner {
namespace {

// vfork shares the starter's memory until the exec: in a threaded runner it
// costs neither a copy of the page tables nor a wait on the memory map's
// lock, and the starter's thread is held only until the exec. A failed
// execve is told through a pipe that closes on a successful one, which
// holds also where vfork is a fork (under a sanitizer); a child started in
// its group shares the starter's memory for certain and writes it there,
// as posix_spawn's child does. The child makes only the calls posix_spawn's
// child makes, then execs or exits.
// NOLINTBEGIN(clang-analyzer-security.insecureAPI.vfork,clang-analyzer-unix.Vfork)
struct FailureReport {
  int pipe = -1;                   // the write end of the starter's pipe, or
  volatile int* shared = nullptr;  // the starter's variable, in shared memory
};

[[noreturn]] void ExecProgram(const ProgramPlan& plan, FailureReport told) {
  const auto fail = [told](int error) {
    if (told.shared != nullptr) {
      *told.shared = error;
    } else {
      (void)!::write(told.pipe, &error, sizeof error);
    }
    ::_exit(127);
  };
  // Its own process group, as a shell would give it, so that a terminal
  // program behaves; containment does not rest on it.
  ::setpgid(0, 0);
  if (plan.groupProcs >= 0 && ::write(plan.groupProcs, "0", 1) != 1) {
    fail(errno);
  }
  ::dup2(plan.input, STDIN_FILENO);
  ::dup2(plan.output, STDOUT_FILENO);
  ::dup2(plan.output, STDERR_FILENO);
  if (plan.ignoredSignals != nullptr) {
    // A vforked child has handlers of its own: this leaves the starter's.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (const int* number = plan.ignoredSignals; *number != 0; ++number) {
      ::sigaction(*number, &defaults, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Last, once it is in its group: only the starter's user may put it there.
  if (plan.credentials != nullptr) {
    const int refused = ApplyRunCredentials(*plan.credentials);
    if (refused < 0) {
      fail(-refused);
    }
  }
  // Entered as the program's user, so that its permission is that user's.
  if (plan.cwd >= 0 && ::fchdir(plan.cwd) != 0) {
    fail(errno);
  }
  // execvp's rules: a later directory may still hold it after ENOENT or
  // ENOTDIR; EACCES is remembered; anything else ends the search.
  int error = ENOENT;
  bool denied = false;
  for (char* const* path = plan.candidates; *path != nullptr; ++path) {
    ::execve(*path, plan.argv, plan.envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR) {
      break;
    }
  }
  fail((denied && (error == ENOENT || error == ENOTDIR)) ? EACCES : error);
  ::_exit(127);
}

struct ChildStart {
  const ProgramPlan* plan;
  volatile int failure;
};

[[noreturn]] void StartChild(void* argument) {
  auto* start = static_cast<ChildStart*>(argument);
  ExecProgram(*start->plan, FailureReport{-1, &start->failure});
}

// The stack a child started in its group runs on until it execs: the
// starting thread waits meanwhile, so one per thread is enough.
constexpr std::size_t ChildStackBytes = std::size_t{64} * 1024;
alignas(64) thread_local unsigned char childStack[ChildStackBytes];

}  // namespace

int StartProgram(const ProgramPlan& plan, StartedProgram& started) {
  started.pidfd = -1;
  if (plan.groupDir >= 0) {
    // The starter waits until the child has exec'd or exited: by then the
    // child has written all it will.
    ChildStart start{&plan, 0};
    const pid_t pid =
        CloneIntoGroup(plan.groupDir, started.pidfd, StartChild, &start, childStack, sizeof childStack);
    started.pid = pid < 0 ? -1 : pid;
    return pid < 0 ? pid : -start.failure;
  }
  int told[2];
  if (::pipe2(told, O_CLOEXEC) != 0) {
    started.pid = -1;
    return -errno;
  }
  started.pid = ::vfork();
  if (started.pid == 0) {
    ExecProgram(plan, FailureReport{told[1], nullptr});
  }
  const int forked = started.pid < 0 ? -errno : 0;
  ::close(told[1]);
  int error = 0;
  ssize_t got;
  do {
    got = ::read(told[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(told[0]);
  if (started.pid > 0 && got == static_cast<ssize_t>(sizeof error)) {
    return -error;
  }
  return forked;
}
// NOLINTEND(clang-analyzer-security.insecureAPI.vfork,clang-analyzer-unix.Vfork)

}  // namespace qv::runner
