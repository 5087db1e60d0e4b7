/*
 * Starts the vmcommand binary with fork and exec and collects what it prints. The constructor
 * keeps the child's process id and the read end of its standard output pipe. ReadUntil and Wait
 * append to the same out_, so text read early is still in the final result, while standard error
 * is read back from its file in Wait. Once Wait has reaped the child it sets pid_ to -1, and the
 * destructor kills and reaps a child that is still unreaped.
 */
#include "CliProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "LocalFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrPath(const TempDir& dir) { return dir.Path() + "/stderr"; }

}  // namespace

CliProcess::CliProcess(const std::vector<std::string>& args, const std::string& hypervisorDir,
                       const CliEnvironment& environment) {
  int pipeEnds[2];
  // Close-on-exec keeps both ends out of other programs started from this process: a second child
  // holding this write end would delay the end of file here. The copies dup2 makes do not carry
  // the flag, so the child's standard output survives the exec.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  std::vector<char*> argv;
  const std::string binary = QV_VMCOMMAND;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  const std::string errPath = ErrPath(errDir_);
  const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setenv("QV_HYPERVISOR_DIR", hypervisorDir.c_str(), 1);
    for (const auto& [name, value] : environment) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(pipeEnds[1], STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  ::close(errFd);
  outFd_ = pipeEnds[0];
}

CliProcess::~CliProcess() {
  // With pid_ at -1, after Wait or a failed start, kill would signal every process the caller may
  // signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) {
    ::close(outFd_);
  }
}

bool CliProcess::ReadSome(int timeoutMs) {
  pollfd ready{outFd_, POLLIN, 0};
  if (::poll(&ready, 1, timeoutMs) <= 0) {
    return false;
  }
  char buffer[65536];
  const ssize_t got = ::read(outFd_, buffer, sizeof buffer);
  if (got <= 0) {
    return false;
  }
  out_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

bool CliProcess::ReadUntil(const std::string& text) {
  const auto until = Clock::now() + LinkDeadline;
  // The whole of out_ is searched, so a text split over two reads, or read earlier, is found. The
  // time left shrinks with each pass, so a slow trickle cannot extend the deadline.
  while (out_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || !ReadSome(static_cast<int>(left))) {
      return false;
    }
  }
  return true;
}

void CliProcess::Signal(int number) { ::kill(pid_, number); }

void CliProcess::CloseOutput() {
  ::close(outFd_);
  outFd_ = -1;
}

CliResult CliProcess::Wait() {
  CliResult result;
  const auto until = Clock::now() + LinkDeadline;
  // After CloseOutput outFd_ is -1, and only the exit is waited for.
  while (outFd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      ADD_FAILURE() << "vmcommand did not finish its output in time";
      break;
    }
    pollfd ready{outFd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) {
      continue;
    }
    char buffer[65536];
    const ssize_t got = ::read(outFd_, buffer, sizeof buffer);
    if (got <= 0) {
      break;  // every writer is gone
    }
    out_.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  const bool exited = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
  if (!exited) {
    ADD_FAILURE() << "vmcommand did not exit in time";
  } else {
    pid_ = -1;
    // A child ended by a signal has no exit code and gives -1, the same value as a timeout.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  result.out = out_;
  result.err = ReadFile(ErrPath(errDir_));
  return result;
}

CliResult RunCli(const std::vector<std::string>& args, const std::string& hypervisorDir,
                 const CliEnvironment& environment) {
  CliProcess process(args, hypervisorDir, environment);
  return process.Wait();
}
