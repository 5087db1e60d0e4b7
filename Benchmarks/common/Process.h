// Child processes, descriptors and scratch folders for the benchmarks, each
// owned by an object that cleans up on every path, so a failed run leaves no
// peer or runner behind.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvbench {

// Prints "bench: <what>" (with the errno text) and fails the program: a
// benchmark stops at the first broken step rather than print a figure for
// work that did not happen. In the program's own process Die throws
// BenchFailure, so that every owner on the stack stops its processes and
// removes its folders on the way out (see RunGuarded); in a forked child it
// exits at once, since the child's copies of those owners are not its own.
[[noreturn]] void Die(const std::string& what);
[[noreturn]] void DieErrno(const std::string& what);

struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One run of /bin/true as a command runner starts it, timed from the set-up
// to the reaping, in seconds: its own process group, no signal blocked,
// every signal at its default, standard input from /dev/null, output and
// errors into a pipe read to its end.
double TimeTrueWithRunnerSetup();

// Runs a program's body and returns its exit code; a BenchFailure is exit code 1.
int RunGuarded(const std::function<int()>& body);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  int Release();
  void Reset();

 private:
  int fd_ = -1;
};

struct SpawnRequest {
  std::vector<std::string> argv;
  std::vector<std::string> extraEnv;  // NAME=value, added to this process's environment
  int stdinFd = -1;                   // -1: /dev/null
  int stdoutFd = -1;                  // -1: inherited
  int stderrFd = -1;                  // -1: inherited
};

// A started child that is stopped (SIGTERM, then SIGKILL) and reaped when the
// object goes, unless Wait() reaped it first.
class Child {
 public:
  Child() = default;
  explicit Child(const SpawnRequest& request);
  // Takes charge of a child this process forked itself.
  static Child Adopt(pid_t pid) {
    Child child;
    child.pid_ = pid;
    return child;
  }
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }
  // Reaps the child; returns its wait status, and its resource usage when asked.
  int Wait(struct rusage* usage = nullptr);
  // True when the child has already ended (it is then reaped).
  bool Exited();
  void Stop();

 private:
  pid_t pid_ = -1;
};

// Spawns and waits; returns the wait status.
int RunToEnd(const SpawnRequest& request);

// A private folder (mode 0700) under $TMPDIR or /tmp, removed with all it holds.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void WriteAll(int fd, const void* bytes, std::size_t count);
// Reads exactly count bytes; false at end of stream before that.
bool ReadFull(int fd, void* bytes, std::size_t count);

// Connects to a Unix stream socket; -1 with errno on failure.
int ConnectUnix(const std::string& path);
// Retries until the socket accepts a connection or seconds pass.
Fd ConnectUnixWithin(const std::string& path, double seconds);

// CPU time in seconds, user and system: of this process's threads, and of
// another process with the children it has reaped (from /proc).
double SelfCpuSeconds();
double ProcessCpuSeconds(pid_t pid);

bool FileExists(const std::string& path);
std::string SelfPath();

}  // namespace qvbench
