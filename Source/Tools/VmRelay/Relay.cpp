#include "Relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "UniqueFd.h"
#include "protocol/ChannelMessage.h"
#include "transport/AttachRequest.h"

namespace qvvm {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t FrameLengthBytes = 4;
constexpr std::uint32_t MaxFrameBytes = 8192;
using qv::AttachOffsetService;
using qv::AttachOffsetWordOne;
using qv::AttachRequestBytes;
using qv::AttachWordOne;
using qv::TagService;
constexpr std::uint32_t AttachAnswerBytes = 4;
constexpr std::uint32_t StatusBusy = 170;         // ERROR_BUSY
// Output held for the host past which the relay stops reading the port, and
// host input held for the port past which it stops reading the host.
constexpr std::size_t HighWater = std::size_t{1} << 20;
constexpr std::size_t ReadChunk = std::size_t{64} * 1024;
// The device waits 5 s for an attach's answer; a host that waited this long
// for the port to be free is refused before that.
constexpr double WaitForPortSeconds = 4.0;
// How long a refused host may take to send its attach before the answer.
constexpr double RefuseReadSeconds = 2.0;
// The runner answers a reset at once; one unanswered this long means it lost
// the stream (it restarted, or it ignores a host that sent it garbage), and
// the relay starts the port's connection afresh.
constexpr double ResetAnswerSeconds = 5.0;
// Between dropping the port's connection and making the next, the guest is
// given this long to see the hang-up.
constexpr double SettleSeconds = 0.3;
// What the guest's init prints each time it starts the runner, and how often
// the console log is looked at for it.
constexpr const char* RunnerStartedLine = "qv-guest: runner serving";
constexpr double ConsoleLookSeconds = 0.25;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using Fd = qv::UniqueFd;

std::uint32_t LoadWord(const std::uint8_t* bytes) { return qv::LoadWord(bytes, 0); }

void StoreWord(std::uint8_t* bytes, std::uint32_t value) { qv::StoreWord(bytes, 0, value); }

// One host connection of the device.
struct Host {
  Fd fd;
  Bytes in;   // read, not yet whole frames
  Bytes out;  // to write
  double since = 0;
  bool forwarded = false;       // some frame of it went to the guest
  std::uint32_t awaiting = 0;   // its attaches the guest has not answered yet
  bool closed = false;          // end of stream or error
  short revents = 0;
};

// A frame whose payload is an attach request: the runner answers each one.
bool IsAttachFrame(const std::uint8_t* frame, std::size_t size) {
  return size == FrameLengthBytes + AttachRequestBytes &&
         LoadWord(frame + FrameLengthBytes + AttachOffsetWordOne) == AttachWordOne &&
         LoadWord(frame + FrameLengthBytes + AttachOffsetService) == TagService;
}

// Reads what is there; sets closed on end of stream or error.
void ReadAvailable(int fd, Bytes& into, bool& closed) {
  std::uint8_t chunk[ReadChunk];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      into.insert(into.end(), chunk, chunk + got);
      if (into.size() >= HighWater) {
        return;
      }
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      closed = true;
    }
    return;
  }
}

// Writes what it can; false on error.
bool Flush(int fd, Bytes& out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t sent = ::send(fd, out.data() + done, out.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    }
    return false;
  }
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(done));
  return true;
}

// Hands each whole frame at the front of `in` (length word included) to
// onFrame and removes it; false when a frame declares more than may be sent.
template <typename OnFrame>
bool TakeFrames(Bytes& in, OnFrame onFrame) {
  std::size_t position = 0;
  bool valid = true;
  while (in.size() - position >= FrameLengthBytes) {
    const std::uint32_t length = LoadWord(in.data() + position);
    if (length > MaxFrameBytes) {
      valid = false;
      break;
    }
    if (in.size() - position - FrameLengthBytes < length) {
      break;
    }
    onFrame(in.data() + position, FrameLengthBytes + length);
    position += FrameLengthBytes + length;
  }
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(position));
  return valid;
}

// Tells a host that the port is taken, then lets it go.
void RefuseHost(Host& host) {
  std::uint8_t answer[FrameLengthBytes + AttachAnswerBytes];
  StoreWord(answer, AttachAnswerBytes);
  StoreWord(answer + FrameLengthBytes, StatusBusy);
  Bytes out(answer, answer + sizeof answer);
  Flush(host.fd.Get(), out);
  host.fd.Reset();
}

// Counts the runner's starts in the console log as it grows.
class ConsoleWatch {
 public:
  explicit ConsoleWatch(std::string path) : path_(std::move(path)) {}
  bool Enabled() const { return !path_.empty(); }
  // Reads what the log gained; returns how many starts it holds so far.
  std::uint64_t Starts() {
    Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid() || ::lseek(fd.Get(), static_cast<off_t>(offset_), SEEK_SET) < 0) {
      return starts_;
    }
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd.Get(), chunk, sizeof chunk)) > 0) {
      offset_ += static_cast<std::uint64_t>(got);
      carry_.append(chunk, static_cast<std::size_t>(got));
      std::size_t at = 0;
      while ((at = carry_.find(RunnerStartedLine, at)) != std::string::npos) {
        ++starts_;
        at += std::strlen(RunnerStartedLine);
      }
      // Keep only what may be the start of a line split between two reads.
      const std::size_t keep = std::strlen(RunnerStartedLine) - 1;
      if (carry_.size() > keep) {
        carry_.erase(0, carry_.size() - keep);
      }
    }
    return starts_;
  }

 private:
  std::string path_;
  std::uint64_t offset_ = 0;
  std::uint64_t starts_ = 0;
  std::string carry_;
};

class Relay {
 public:
  explicit Relay(RelaySettings settings) : settings_(std::move(settings)), console_(settings_.consolePath) {}
  int Run();

 private:
  bool Listen();
  bool ConnectPort();
  void DropPort(const char* why);
  bool Resetting() const { return answersToDrop_ > 0 || reconnectAt_ > 0 || !port_.Valid(); }
  void OnPortInput(bool& portGone);
  void OnGuestFrame(const std::uint8_t* frame, std::size_t size);
  void ForwardHostFrames();
  void EndActive();
  void AcceptHosts();
  void SettleRefusals(double now);
  void SettleWaiting(double now);
  void Promote();
  int PollTimeout(double now) const;

  RelaySettings settings_;
  ConsoleWatch console_;
  std::uint64_t runnerStarts_ = 0;
  double consoleLookAt_ = 0;
  Fd listener_;
  Fd port_;
  Bytes portIn_;
  Bytes portOut_;
  std::unique_ptr<Host> active_;
  std::deque<std::unique_ptr<Host>> waiting_;
  std::vector<std::unique_ptr<Host>> refusing_;
  std::uint32_t answersToDrop_ = 0;
  double resetDeadline_ = 0;
  double reconnectAt_ = 0;
};

bool Relay::Listen() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (settings_.listenPath.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "qv-vm-relay: %s is too long for a socket path\n", settings_.listenPath.c_str());
    return false;
  }
  std::memcpy(address.sun_path, settings_.listenPath.c_str(), settings_.listenPath.size() + 1);
  listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  struct stat info {};
  if (::lstat(settings_.listenPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
    ::unlink(settings_.listenPath.c_str());
  }
  if (!listener_.Valid() || ::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.Get(), SOMAXCONN) != 0) {
    std::fprintf(stderr, "qv-vm-relay: cannot serve %s: %s\n", settings_.listenPath.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

bool Relay::ConnectPort() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (settings_.portPath.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "qv-vm-relay: %s is too long for a socket path\n", settings_.portPath.c_str());
    return false;
  }
  std::memcpy(address.sun_path, settings_.portPath.c_str(), settings_.portPath.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "qv-vm-relay: cannot connect to the VM's port %s: %s\n", settings_.portPath.c_str(),
                 std::strerror(errno));
    return false;
  }
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
  port_ = std::move(fd);
  reconnectAt_ = 0;
  return true;
}

void Relay::DropPort(const char* why) {
  std::fprintf(stderr, "qv-vm-relay: %s; connecting to the port afresh\n", why);
  std::fflush(stderr);
  port_.Reset();
  portIn_.clear();
  portOut_.clear();
  answersToDrop_ = 0;
  resetDeadline_ = 0;
  reconnectAt_ = Now() + SettleSeconds;
  if (active_) {
    active_->fd.Reset();  // its stream is lost: its device link breaks
    active_.reset();
  }
}

void Relay::OnGuestFrame(const std::uint8_t* frame, std::size_t size) {
  if (size == FrameLengthBytes + AttachAnswerBytes) {
    // Answers come in the order of the attaches; those of ended hosts and of
    // the relay's own resets come first.
    if (answersToDrop_ > 0) {
      if (--answersToDrop_ == 0) {
        resetDeadline_ = 0;
      }
      return;
    }
    if (active_ && active_->awaiting > 0) {
      --active_->awaiting;
      active_->out.insert(active_->out.end(), frame, frame + size);
    }
    return;
  }
  // Output of an ended host's commands arrives while no host is active (the
  // next is let in only after the reset's answer) and is dropped.
  if (active_) {
    active_->out.insert(active_->out.end(), frame, frame + size);
  }
}

void Relay::OnPortInput(bool& portGone) {
  bool closed = false;
  ReadAvailable(port_.Get(), portIn_, closed);
  if (!TakeFrames(portIn_, [this](const std::uint8_t* frame, std::size_t size) { OnGuestFrame(frame, size); })) {
    DropPort("the guest sent a frame longer than 8192 bytes");
    return;
  }
  portGone = closed;
}

void Relay::ForwardHostFrames() {
  Host& host = *active_;
  const bool valid = TakeFrames(host.in, [this, &host](const std::uint8_t* frame, std::size_t size) {
    if (IsAttachFrame(frame, size)) {
      ++host.awaiting;
    }
    host.forwarded = true;
    portOut_.insert(portOut_.end(), frame, frame + size);
  });
  if (!valid) {
    host.closed = true;  // the device never sends this: drop the host
  }
}

void Relay::EndActive() {
  Host& host = *active_;
  if (host.forwarded) {
    // The attach request is the one mark the runner knows between hosts: it
    // ends the last host's session, killing its commands, and is answered.
    answersToDrop_ += host.awaiting;
    std::uint8_t reset[FrameLengthBytes + AttachRequestBytes] = {};
    StoreWord(reset, AttachRequestBytes);
    StoreWord(reset + FrameLengthBytes, settings_.target);
    StoreWord(reset + FrameLengthBytes + AttachOffsetWordOne, AttachWordOne);
    StoreWord(reset + FrameLengthBytes + AttachOffsetService, TagService);
    portOut_.insert(portOut_.end(), reset, reset + sizeof reset);
    ++answersToDrop_;
    resetDeadline_ = Now() + ResetAnswerSeconds;
  }
  active_.reset();
}

void Relay::AcceptHosts() {
  for (;;) {
    const int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return;
    }
    auto host = std::make_unique<Host>();
    host->fd.Reset(fd);
    host->since = Now();
    if (active_) {
      refusing_.push_back(std::move(host));  // decided once its attach is read
    } else if (!Resetting() && waiting_.empty()) {
      active_ = std::move(host);
    } else {
      waiting_.push_back(std::move(host));
    }
  }
}

void Relay::SettleRefusals(double now) {
  for (auto it = refusing_.begin(); it != refusing_.end();) {
    Host& host = **it;
    const bool attachRead = host.in.size() >= FrameLengthBytes + AttachRequestBytes;
    if (!attachRead && !host.closed && now - host.since < RefuseReadSeconds) {
      ++it;
      continue;
    }
    if (!active_ && !host.closed) {
      waiting_.push_back(std::move(*it));  // the port came free meanwhile
    } else if (!host.closed) {
      RefuseHost(host);
    }
    it = refusing_.erase(it);
  }
}

void Relay::SettleWaiting(double now) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    Host& host = **it;
    if (host.closed) {
      it = waiting_.erase(it);
    } else if (now - host.since >= WaitForPortSeconds) {
      RefuseHost(host);
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
}

void Relay::Promote() {
  if (active_ || Resetting() || waiting_.empty()) {
    return;
  }
  active_ = std::move(waiting_.front());
  waiting_.pop_front();
  ForwardHostFrames();
}

int Relay::PollTimeout(double now) const {
  double next = 0;
  auto consider = [&next](double when) {
    if (when > 0 && (next == 0 || when < next)) {
      next = when;
    }
  };
  consider(resetDeadline_);
  consider(reconnectAt_);
  consider(consoleLookAt_);
  for (const auto& host : waiting_) {
    consider(host->since + WaitForPortSeconds);
  }
  for (const auto& host : refusing_) {
    consider(host->since + RefuseReadSeconds);
  }
  if (next == 0) {
    return -1;
  }
  return static_cast<int>(std::max(0.0, (next - now) * 1000.0)) + 1;
}

int Relay::Run() {
  ::signal(SIGPIPE, SIG_IGN);
  if (!Listen() || !ConnectPort()) {
    return 1;
  }
  if (console_.Enabled()) {
    runnerStarts_ = console_.Starts();
    consoleLookAt_ = Now() + ConsoleLookSeconds;
  }
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({listener_.Get(), POLLIN, 0});
    const bool holdOutput = active_ && active_->out.size() >= HighWater;
    fds.push_back({port_.Valid() ? port_.Get() : -1,
                   static_cast<short>((holdOutput ? 0 : POLLIN) | (portOut_.empty() ? 0 : POLLOUT)), 0});
    std::vector<Host*> hosts;
    if (active_) {
      const bool holdInput = portOut_.size() >= HighWater;
      fds.push_back({active_->fd.Get(),
                     static_cast<short>((holdInput ? 0 : POLLIN) | (active_->out.empty() ? 0 : POLLOUT)), 0});
      hosts.push_back(active_.get());
    }
    for (auto& host : waiting_) {
      fds.push_back({host->fd.Get(), POLLIN, 0});
      hosts.push_back(host.get());
    }
    for (auto& host : refusing_) {
      fds.push_back({host->fd.Get(), POLLIN, 0});
      hosts.push_back(host.get());
    }
    const int ready = ::poll(fds.data(), fds.size(), PollTimeout(Now()));
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "qv-vm-relay: poll: %s\n", std::strerror(errno));
      return 1;
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      hosts[i]->revents = fds[2 + i].revents;
    }

    // The port first: an answer that arrived goes out before anything ends.
    const short portEvents = fds[1].revents;
    if (port_.Valid() && (portEvents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      bool portGone = false;
      OnPortInput(portGone);
      if (portGone) {
        std::fprintf(stderr, "qv-vm-relay: the VM's port closed; the VM has ended\n");
        ::unlink(settings_.listenPath.c_str());
        return 0;
      }
    }
    // Hosts before the listener, so that a host that closed is gone before
    // the next one is judged busy.
    for (Host* host : hosts) {
      if ((host->revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ReadAvailable(host->fd.Get(), host->in, host->closed);
      }
    }
    if (active_) {
      ForwardHostFrames();
      if (!active_->out.empty() && !Flush(active_->fd.Get(), active_->out)) {
        active_->closed = true;
      }
      if (active_->closed) {
        EndActive();
      }
    }
    if (port_.Valid() && !portOut_.empty() && !Flush(port_.Get(), portOut_)) {
      DropPort("writing to the port failed");
    }
    if ((fds[0].revents & POLLIN) != 0) {
      AcceptHosts();
    }

    const double now = Now();
    if (resetDeadline_ > 0 && now >= resetDeadline_) {
      DropPort("the guest did not answer the end of a host's session");
    }
    if (reconnectAt_ > 0 && now >= reconnectAt_ && !ConnectPort()) {
      ::unlink(settings_.listenPath.c_str());
      return 1;
    }
    if (consoleLookAt_ > 0 && now >= consoleLookAt_) {
      consoleLookAt_ = now + ConsoleLookSeconds;
      const std::uint64_t starts = console_.Starts();
      if (starts != runnerStarts_) {
        runnerStarts_ = starts;
        if (port_.Valid()) {
          DropPort("the guest's runner started again");
        }
      }
    }
    SettleRefusals(now);
    SettleWaiting(now);
    Promote();
    if (active_ && !active_->out.empty() && !Flush(active_->fd.Get(), active_->out)) {
      active_->closed = true;
    }
    if (port_.Valid() && !portOut_.empty() && !Flush(port_.Get(), portOut_)) {
      DropPort("writing to the port failed");
    }
  }
}

}  // namespace

int RunRelay(const RelaySettings& settings) {
  Relay relay(settings);
  return relay.Run();
}

}  // namespace qvvm
