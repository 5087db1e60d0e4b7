#include "RunnerHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

constexpr std::uint32_t TagHost = 0x686F7374;
constexpr std::uint32_t TagGuest = 0x67757374;
constexpr std::uint32_t TagService = 0x636D6472;
constexpr std::size_t MaxMessageBytes = 8192;
constexpr std::uint32_t KindPing = 1;
constexpr std::uint32_t KindRun = 3;
constexpr std::uint32_t KindExit = 4;
constexpr std::uint32_t KindOutput = 5;
constexpr std::uint32_t KindKill = 6;

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

TempDir::TempDir() {
  char pattern[] = "/tmp/qv-runner-test-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) {
    std::filesystem::remove_all(path_, ignored);
  }
}

RunnerProcess::RunnerProcess(const std::string& binary, const std::vector<std::string>& args, int stdinFd,
                             int stdoutFd)
    : stderrPath_(stderrDir_.Path() + "/stderr") {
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
    // A clean stop is exit status 0; a sanitizer's report makes it fail.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the runner stopped with status " << status << "; stderr: " << StandardError();
  }
  pid_ = -1;
  return status;
}

bool RunnerProcess::WaitExit(int& status) {
  const auto until = Clock::now() + LinkDeadline;
  while (Clock::now() < until) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string RunnerProcess::StandardError() const {
  std::ifstream in(stderrPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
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

namespace {

std::string WaitForSocket(const std::string& path, RunnerProcess& process) {
  const auto until = Clock::now() + LinkDeadline;
  struct stat info;
  while (Clock::now() < until) {
    if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      return path;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "the runner did not create " << path << "; stderr: " << process.StandardError();
  return path;
}

}  // namespace

ListeningRunner::ListeningRunner(const std::string& binary)
    : socketPath_(dir_.Path() + "/1.sock"), process_(binary, {"--listen", socketPath_}) {
  WaitForSocket(socketPath_, process_);
}

ListeningRunner::ListeningRunner(const std::string& binary, const std::string& socketPath)
    : socketPath_(socketPath), process_(binary, {"--listen", socketPath_}) {
  WaitForSocket(socketPath_, process_);
}

namespace {
std::vector<std::string> ListenArgs(const std::string& socketPath, const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args = {"--listen", socketPath};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return args;
}
}  // namespace

ListeningRunner::ListeningRunner(const std::string& binary, const std::vector<std::string>& extraArgs)
    : socketPath_(dir_.Path() + "/1.sock"), process_(binary, ListenArgs(socketPath_, extraArgs)) {
  WaitForSocket(socketPath_, process_);
}

void PutWord(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::uint32_t GetWord(const std::uint8_t* bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

Bytes HostHeader(std::uint32_t unit, std::uint32_t payloadLength) {
  Bytes header(24, 0);
  PutWord(header, 0, TagHost);
  PutWord(header, 8, TagService);
  PutWord(header, 12, unit);
  PutWord(header, 16, payloadLength);
  return header;
}

namespace {

Bytes FixedMessage(std::uint32_t unit, std::uint32_t kind) {
  Bytes message = HostHeader(unit, 4);
  message.resize(28);
  PutWord(message, 24, kind);
  return message;
}

}  // namespace

Bytes PingMessage(std::uint32_t unit) { return FixedMessage(unit, KindPing); }
Bytes KillMessage(std::uint32_t unit) { return FixedMessage(unit, KindKill); }

Bytes RunMessage(std::uint32_t unit, const std::vector<std::string>& args) {
  Bytes strings;
  for (const std::string& arg : args) {
    strings.insert(strings.end(), arg.begin(), arg.end());
    strings.push_back(0);
  }
  Bytes message = HostHeader(unit, static_cast<std::uint32_t>(8 + strings.size()));
  message.resize(32);
  PutWord(message, 24, KindRun);
  PutWord(message, 28, static_cast<std::uint32_t>(args.size()));
  message.insert(message.end(), strings.begin(), strings.end());
  return message;
}

Bytes AttachRequest(std::uint32_t target, std::uint32_t unit) {
  Bytes request(264, 0);
  PutWord(request, 0, target);
  PutWord(request, 4, 1);
  PutWord(request, 8, TagService);
  PutWord(request, 12, unit);
  return request;
}

std::vector<GuestMessageView> SplitFrame(const Bytes& frame) {
  std::vector<GuestMessageView> messages;
  EXPECT_LE(frame.size(), MaxMessageBytes) << "a frame longer than the host's read";
  std::size_t position = 0;
  while (position < frame.size()) {
    const std::size_t rest = frame.size() - position;
    if (rest < 28) {
      ADD_FAILURE() << "a frame ends with " << rest << " bytes, less than a message";
      break;
    }
    const std::uint8_t* bytes = frame.data() + position;
    GuestMessageView view;
    view.tag = GetWord(bytes, 0);
    view.service = GetWord(bytes, 8);
    view.unit = GetWord(bytes, 12);
    view.size = std::size_t{GetWord(bytes, 16)} + 24;
    view.kind = GetWord(bytes, 24);
    EXPECT_EQ(view.tag, TagGuest);
    if (view.size > rest) {
      ADD_FAILURE() << "a message of " << view.size << " bytes is split across frames";
      break;
    }
    if (view.size >= 32) {
      view.word28 = GetWord(bytes, 28);
    }
    if (view.kind == KindOutput) {
      if (view.size < 36 || GetWord(bytes, 32) != view.size - 36) {
        ADD_FAILURE() << "an output message whose text length disagrees with its size";
        break;
      }
      view.text.assign(reinterpret_cast<const char*>(bytes + 36), view.size - 36);
    }
    messages.push_back(std::move(view));
    position += messages.back().size;
  }
  return messages;
}

FrameClient::FrameClient(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd < 0 ? readFd : writeFd) {}

FrameClient::FrameClient(FrameClient&& other) noexcept
    : readFd_(std::exchange(other.readFd_, -1)),
      writeFd_(std::exchange(other.writeFd_, -1)),
      frames_(other.frames_) {}

FrameClient::~FrameClient() { Close(); }

void FrameClient::Close() {
  if (writeFd_ >= 0 && writeFd_ != readFd_) {
    ::close(writeFd_);
  }
  if (readFd_ >= 0) {
    ::close(readFd_);
  }
  readFd_ = writeFd_ = -1;
}

FrameClient FrameClient::Connect(const std::string& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect " << socketPath << ": " << std::strerror(errno);
  }
  return FrameClient(fd);
}

void FrameClient::SendRaw(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::send(writeFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (wrote < 0 && errno == ENOTSOCK) {
      const ssize_t plain = ::write(writeFd_, bytes.data() + done, bytes.size() - done);
      if (plain <= 0) {
        ADD_FAILURE() << "write: " << std::strerror(errno);
        return;
      }
      done += static_cast<std::size_t>(plain);
      continue;
    }
    if (wrote <= 0) {
      ADD_FAILURE() << "send: " << std::strerror(errno);
      return;
    }
    done += static_cast<std::size_t>(wrote);
  }
}

void FrameClient::SendFrame(const Bytes& payload) {
  Bytes frame(4);
  PutWord(frame, 0, static_cast<std::uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  SendRaw(frame);
}

std::uint32_t FrameClient::Attach(std::uint32_t target, std::uint32_t unit) {
  SendFrame(AttachRequest(target, unit));
  Bytes answer;
  if (!ReadFrame(answer)) {
    ADD_FAILURE() << "no answer to the attach request";
    return ~0u;
  }
  EXPECT_EQ(answer.size(), 4u) << "the attach answer is one 4-byte frame";
  return answer.size() == 4 ? GetWord(answer.data(), 0) : ~0u;
}

bool FrameClient::ReadExact(std::uint8_t* bytes, std::size_t count, Clock::time_point until) {
  std::size_t done = 0;
  while (done < count) {
    pollfd ready{readFd_, POLLIN, 0};
    if (::poll(&ready, 1, RemainingMs(until)) <= 0) {
      return false;
    }
    const ssize_t got = ::read(readFd_, bytes + done, count - done);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool FrameClient::ReadFrame(Bytes& frame, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  std::uint8_t length[4];
  if (!ReadExact(length, 4, until)) {
    return false;
  }
  const std::uint32_t size = GetWord(length, 0);
  if (size > MaxMessageBytes) {
    ADD_FAILURE() << "a frame of " << size << " bytes";
    return false;
  }
  frame.resize(size);
  if (!ReadExact(frame.data(), size, until)) {
    ADD_FAILURE() << "a frame cut short";
    return false;
  }
  ++frames_;
  return true;
}

std::vector<GuestMessageView> FrameClient::ReadMessages(std::chrono::milliseconds limit) {
  Bytes frame;
  if (!ReadFrame(frame, limit)) {
    return {};
  }
  return SplitFrame(frame);
}

RunResult FrameClient::CollectRun(std::chrono::milliseconds limit) {
  RunResult result;
  const auto until = Clock::now() + limit;
  while (!result.exited) {
    Bytes frame;
    if (!ReadFrame(frame, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()))) {
      ADD_FAILURE() << "the run's exit message did not arrive; output so far: " << result.output.substr(0, 200);
      break;
    }
    for (GuestMessageView& message : SplitFrame(frame)) {
      ++result.messages;
      EXPECT_FALSE(result.exited) << "a message after the exit";
      if (message.kind == KindOutput) {
        EXPECT_EQ(message.word28, 1u) << "output on a stream other than 1";
        result.output += message.text;
      } else if (message.kind == KindExit) {
        EXPECT_EQ(message.size, 32u);
        result.exitCode = message.word28;
        result.exited = true;
      } else {
        ADD_FAILURE() << "unexpected message kind " << message.kind << " during a run";
      }
    }
  }
  return result;
}

bool FrameClient::WaitClosed(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  std::uint8_t scratch[8192];
  for (;;) {
    pollfd ready{readFd_, POLLIN, 0};
    if (::poll(&ready, 1, RemainingMs(until)) <= 0) {
      return false;
    }
    const ssize_t got = ::read(readFd_, scratch, sizeof scratch);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
      return true;
    }
  }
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

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (condition()) {
      return true;
    }
    if (Clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool WaitProcessGone(pid_t pid, std::chrono::milliseconds limit) {
  return WaitUntil([pid] { return !ProcessAlive(pid); }, limit);
}
