#include "RunnerLauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "LinkFrames.h"
#include "LocalFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

// The runner's first target in a directory of its own.
constexpr std::uint32_t PrivateTarget = 1;

void WaitForSocket(const std::string& path, const RunnerProcess& process) {
  const bool made = WaitUntil([&] {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
  });
  if (!made) {
    ADD_FAILURE() << "the runner did not create " << path << "; stderr: " << process.StandardError();
  }
}

std::vector<std::string> ListenArgs(const std::string& socketPath, const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args = {"--listen", socketPath};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return args;
}

}  // namespace

RunnerProcess::RunnerProcess(const std::string& binary, const std::vector<std::string>& args, int stdinFd,
                             int stdoutFd)
    : stderrPath_(stderrDir_.Path() + "/stderr") {
  // Everything the child needs is made before the fork: after it, in a
  // threaded test, only async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  const int errorFd = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (stdinFd >= 0) {
      ::dup2(stdinFd, STDIN_FILENO);
    }
    if (stdoutFd >= 0) {
      ::dup2(stdoutFd, STDOUT_FILENO);
    }
    if (errorFd >= 0) {
      ::dup2(errorFd, STDERR_FILENO);
    }
    ::execv(binary.c_str(), argv.data());
    ::_exit(126);
  }
  if (errorFd >= 0) {
    ::close(errorFd);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
  }
}

RunnerProcess::~RunnerProcess() {
  if (pid_ > 0) {
    Stop();
  }
}

int RunnerProcess::Stop() {
  if (pid_ <= 0) {
    return -1;
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  if (!WaitExit(status)) {
    ADD_FAILURE() << "the runner did not stop on SIGTERM";
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the runner stopped with status " << status << "; stderr: " << StandardError();
  }
  pid_ = -1;
  return status;
}

bool RunnerProcess::WaitExit(int& status) {
  const bool exited = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
  if (exited) {
    pid_ = -1;
  }
  return exited;
}

std::string RunnerProcess::StandardError() const {
  return ReadFile(stderrPath_);
}

long RunnerProcess::ResidentBytes() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::atol(line.c_str() + 6) * 1024;
    }
  }
  return -1;
}

std::chrono::milliseconds RunnerProcess::CpuTime() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // Fields after the command's closing parenthesis: state is the 3rd
  // field of the line, utime and stime the 14th and 15th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) {
      ticks += std::atoll(field.c_str());
    }
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

ListeningRunner::ListeningRunner(const std::string& binary, std::string socketPath,
                                 const std::vector<std::string>& extraArgs)
    : socketPath_(socketPath.empty() ? TargetSocket(dir_.Path(), PrivateTarget) : std::move(socketPath)),
      process_(binary, ListenArgs(socketPath_, extraArgs)) {
  WaitForSocket(socketPath_, process_);
}

ListeningRunner::ListeningRunner(const std::string& binary) : ListeningRunner(binary, std::string(), {}) {}

ListeningRunner::ListeningRunner(const std::string& binary, const std::string& socketPath)
    : ListeningRunner(binary, std::string(socketPath), {}) {}

ListeningRunner::ListeningRunner(const std::string& binary, const std::vector<std::string>& extraArgs)
    : ListeningRunner(binary, std::string(), extraArgs) {}

std::string WhyNoContainment(const std::string& binary, const std::string& mechanism) {
  TempDir dir;
  const std::string socket = dir.Path() + "/probe.sock";
  RunnerProcess probe(binary, {"--listen", socket, "--containment", mechanism});
  const bool ready = WaitUntil([&] { return ::access(socket.c_str(), F_OK) == 0; }, std::chrono::seconds(10));
  if (ready) {
    probe.Stop();
    return {};
  }
  int status = 0;
  if (probe.WaitExit(status)) {
    return probe.StandardError();
  }
  return "the runner neither served nor stopped";
}

bool ProcessAlive(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) {
    return false;
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  if (stat.empty()) {
    return false;  // gone between the two looks
  }
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

bool WaitProcessGone(pid_t pid, std::chrono::milliseconds limit) {
  return WaitUntil([pid] { return !ProcessAlive(pid); }, limit);
}
