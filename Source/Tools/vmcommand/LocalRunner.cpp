#include "LocalRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "HypervisorDir.h"
#include "PrivateDir.h"

namespace vmcommand {
namespace {

constexpr const char* RunnerName = "qv-guest-runner";
constexpr std::chrono::seconds ReadyLimit{10};
constexpr std::chrono::milliseconds ReadyPoll{2};

bool IsSocket(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The child: a process group of its own, so that a Ctrl-C meant for the
// run reaches vmcommand and not the runner; told to stop if vmcommand dies.
[[noreturn]] void ExecRunner(const std::string& runner, const std::string& socket, pid_t parent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) {
    ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
  }
  const char* argv[] = {runner.c_str(), "--listen", socket.c_str(), nullptr};
  ::execv(runner.c_str(), const_cast<char* const*>(argv));
  ::_exit(127);
}

}  // namespace

std::string ExecutableDirectory() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return ".";
  }
  std::string text(path, static_cast<std::size_t>(length));
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? "." : text.substr(0, slash == 0 ? 1 : slash);
}

std::unique_ptr<LocalRunner> LocalRunner::Start(std::uint32_t target, std::string& error) {
  const std::string runner = ExecutableDirectory() + "/" + RunnerName;
  if (::access(runner.c_str(), X_OK) != 0) {
    const int reason = errno;
    error = "cannot start a local guest runner: " + runner + ": " + std::strerror(reason);
    if (reason == ENOENT) {
      error += " (install the package " + std::string(RunnerName) + ", which puts it beside vmcommand)";
    }
    return nullptr;
  }
  // A vmcommand killed outright left its directory behind: this is the
  // next moment one is made, so the leftovers go now.
  RemoveLeftoverDirs();
  std::string dir;
  std::string why;
  if (!MakePrivateDir(dir, why)) {
    error = "cannot make a directory for a local guest runner: " + why;
    return nullptr;
  }
  std::unique_ptr<LocalRunner> local(new LocalRunner);
  local->dir_ = dir;
  local->socket_ = qv::link::TargetSocketPath(dir, target);

  const pid_t parent = ::getpid();
  local->pid_ = ::fork();
  if (local->pid_ == 0) {
    ExecRunner(runner, local->socket_, parent);
  }
  if (local->pid_ < 0) {
    error = std::string("cannot start a local guest runner: fork: ") + std::strerror(errno);
    return nullptr;
  }
  // The runner creates its socket only once it accepts connections.
  const auto until = std::chrono::steady_clock::now() + ReadyLimit;
  while (!IsSocket(local->socket_)) {
    int status = 0;
    if (::waitpid(local->pid_, &status, WNOHANG) == local->pid_) {
      local->pid_ = -1;
      error = "the local guest runner " + runner + " ended before it listened";
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= until) {
      error = "the local guest runner did not listen on " + local->socket_ + " within 10 s";
      return nullptr;
    }
    std::this_thread::sleep_for(ReadyPoll);
  }
  ::setenv("QV_HYPERVISOR_DIR", local->dir_.c_str(), 1);
  return local;
}

void LocalRunner::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    ::unlink(socket_.c_str());
    ::rmdir(dir_.c_str());
    dir_.clear();
  }
}

LocalRunner::~LocalRunner() { Stop(); }

}  // namespace vmcommand
