// Real qv-guest-runner processes for tests: started, watched, stopped with
// SIGTERM and reaped by their owners, so no test leaves a runner behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "TempDir.h"
#include "Waiting.h"

// A child process (a runner, or a shell that execs one); stopped and reaped
// on destruction.
class RunnerProcess {
 public:
  // Starts `binary` with `args`; stdinFd/stdoutFd, when >= 0, become the
  // child's standard input and output. Its standard error goes to a file.
  RunnerProcess(const std::string& binary, const std::vector<std::string>& args, int stdinFd = -1,
                int stdoutFd = -1);
  ~RunnerProcess();
  RunnerProcess(const RunnerProcess&) = delete;
  RunnerProcess& operator=(const RunnerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // SIGTERM, then waits; a clean stop is exit status 0 (a sanitizer's report
  // makes it fail the test). Returns the status as waitpid reports it.
  int Stop();
  // Waits for the process to exit on its own; false when it did not in time.
  bool WaitExit(int& status);
  std::string StandardError() const;
  // Bytes of resident memory the process uses now.
  long ResidentBytes() const;
  // CPU time the process has used so far, user and system together.
  std::chrono::milliseconds CpuTime() const;

 private:
  TempDir stderrDir_;
  std::string stderrPath_;
  pid_t pid_ = -1;
};

// A runner serving `--listen <socket>`, ready (its socket made) when
// constructed. Without a socket path it gets a private directory of its own
// and listens on <dir>/1.sock there.
class ListeningRunner {
 public:
  explicit ListeningRunner(const std::string& binary);
  ListeningRunner(const std::string& binary, const std::string& socketPath);
  // With more arguments after --listen PATH, e.g. {"--threads", "4"}.
  ListeningRunner(const std::string& binary, const std::vector<std::string>& extraArgs);
  const std::string& SocketPath() const { return socketPath_; }
  RunnerProcess& Process() { return process_; }
  int Stop() { return process_.Stop(); }

 private:
  ListeningRunner(const std::string& binary, std::string socketPath, const std::vector<std::string>& extraArgs);

  TempDir dir_;
  std::string socketPath_;
  RunnerProcess process_;
};

// Why `binary` cannot contain its runs by `mechanism` ("cgroup",
// "subreaper") on this machine, or "" when it can: asked for what it cannot
// have, a runner says why and stops at once.
std::string WhyNoContainment(const std::string& binary, const std::string& mechanism);

// Whether a process with this pid still exists (a zombie counts as gone).
bool ProcessAlive(pid_t pid);
// Waits until the process is gone; false if it still exists at the deadline.
bool WaitProcessGone(pid_t pid, std::chrono::milliseconds limit = LinkDeadline);
