// Real qv-guest-runner processes and a small client that speaks the guest
// link's frames to them directly, so the runner is tested exactly as a host
// device drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// Bounds every wait in these tests; generous, since sanitized builds on a
// shared machine are slow.
inline constexpr std::chrono::seconds LinkDeadline{30};

// A temporary directory removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A runner child process; killed and reaped on destruction.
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
  // SIGTERM, then waits; returns the exit status as waitpid reports it.
  int Stop();
  // Waits for the runner to exit on its own; false when it did not in time.
  bool WaitExit(int& status);
  std::string StandardError() const;
  // Bytes of resident memory the runner uses now.
  long ResidentBytes() const;
  // CPU time the runner has used so far, user and system together.
  std::chrono::milliseconds CpuTime() const;

 private:
  TempDir stderrDir_;
  std::string stderrPath_;
  pid_t pid_ = -1;
};

// A runner listening on <dir>/1.sock, or on socketPath, ready when
// constructed.
class ListeningRunner {
 public:
  explicit ListeningRunner(const std::string& binary);
  ListeningRunner(const std::string& binary, const std::string& socketPath);
  // With more arguments after --listen PATH, e.g. {"--threads", "4"}.
  ListeningRunner(const std::string& binary, const std::vector<std::string>& extraArgs);
  const std::string& SocketPath() const { return socketPath_; }
  RunnerProcess& Process() { return process_; }

 private:
  TempDir dir_;
  std::string socketPath_;
  RunnerProcess process_;
};

// One message taken out of a frame from the runner.
struct GuestMessageView {
  std::uint32_t tag = 0;
  std::uint32_t service = 0;
  std::uint32_t unit = 0;
  std::uint32_t kind = 0;
  std::uint32_t word28 = 0;  // exit code, or output stream
  std::string text;          // output text
  std::size_t size = 0;
};

// What a run sent back.
struct RunResult {
  std::string output;
  std::uint32_t exitCode = 0;
  bool exited = false;
  std::size_t messages = 0;
};

// Host messages, composed here rather than by the library so that tests can
// also send what the library never would.
Bytes HostHeader(std::uint32_t unit, std::uint32_t payloadLength);
Bytes PingMessage(std::uint32_t unit);
Bytes KillMessage(std::uint32_t unit);
Bytes RunMessage(std::uint32_t unit, const std::vector<std::string>& args);
Bytes AttachRequest(std::uint32_t target, std::uint32_t unit);
void PutWord(Bytes& bytes, std::size_t offset, std::uint32_t value);
std::uint32_t GetWord(const std::uint8_t* bytes, std::size_t offset);

// A host's end of a guest link. Every frame it receives is checked to hold
// whole messages only and at most 8192 bytes, as the host's reads require.
class FrameClient {
 public:
  explicit FrameClient(int readFd, int writeFd = -1);  // owns both
  static FrameClient Connect(const std::string& socketPath);
  FrameClient(FrameClient&& other) noexcept;
  FrameClient& operator=(FrameClient&&) = delete;
  ~FrameClient();

  void SendFrame(const Bytes& payload);
  void SendRaw(const Bytes& bytes);
  // Sends the attach request; returns the status the runner answered.
  std::uint32_t Attach(std::uint32_t target = 1, std::uint32_t unit = 1);
  // The next frame; false at end of stream or when none came in time.
  bool ReadFrame(Bytes& frame, std::chrono::milliseconds limit = LinkDeadline);
  // The next frame's messages, checking the frame's shape.
  std::vector<GuestMessageView> ReadMessages(std::chrono::milliseconds limit = LinkDeadline);
  // Reads until an exit message arrives (or the link ends).
  RunResult CollectRun(std::chrono::milliseconds limit = LinkDeadline);
  // True when the runner has closed its end within the limit.
  bool WaitClosed(std::chrono::milliseconds limit = LinkDeadline);
  void Close();

  std::size_t FramesRead() const { return frames_; }

 private:
  bool ReadExact(std::uint8_t* bytes, std::size_t count, std::chrono::steady_clock::time_point until);

  int readFd_ = -1;
  int writeFd_ = -1;
  std::size_t frames_ = 0;
};

// Splits a frame into messages; adds a gtest failure for a frame that holds a
// partial message, a non-guest tag or more than 8192 bytes.
std::vector<GuestMessageView> SplitFrame(const Bytes& frame);

// Polls `condition` until it holds; false if it still fails at the deadline.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = LinkDeadline);

// Whether a process with this pid still exists (a zombie counts as gone).
bool ProcessAlive(pid_t pid);
// Waits until the process is gone; false if it still exists at the deadline.
bool WaitProcessGone(pid_t pid, std::chrono::milliseconds limit = LinkDeadline);
