#include "Relay.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "ConsoleWatch.h"
#include "LinkFrame.h"
#include "PortLink.h"
#include "StatusTable.h"
#include "UnixListener.h"
#include "transport/AttachRequest.h"

namespace qvvm {

namespace {

// The device waits 5 s for an attach's answer; a host that waited this long
// for a port to come free is refused before that.
constexpr double WaitForPortSeconds = 4.0;
// How long a refused host may take to send its attach before the answer.
constexpr double RefuseReadSeconds = 2.0;
constexpr double ConsoleLookSeconds = 0.25;
// The relay's socket: only its user may attach (whatever the umask).
constexpr mode_t SocketMode = 0600;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Tells a host that every port is taken, then lets it go.
void RefuseHost(Host& host) {
  std::uint8_t answer[qv::link::AttachAnswerFrameBytes];
  qv::link::EncodeAttachAnswer(answer, qv::status::ERROR_BUSY);
  Bytes out(answer, answer + sizeof answer);
  Flush(host.fd.Get(), out);
  host.fd.Reset();
}

enum class Step { Continue, VmEnded, Failed };

class Relay {
 public:
  explicit Relay(const RelaySettings& settings);
  int Run();

 private:
  bool Listen();
  bool Start();
  void BuildPollSet();
  Step HandleEvents();
  Step OnTimers(double now);
  void LookAtConsole(double now);
  void AcceptHosts();
  PortLink* FreePort();
  bool AnyPortUnheld() const;
  void SettleRefusals(double now);
  void SettleWaiting(double now);
  void Promote(double now);
  int PollTimeout(double now) const;
  int Finish(Step step);

  RelaySettings settings_;
  ConsoleWatch console_;
  std::vector<std::uint64_t> runnerStarts_;
  double consoleLookAt_ = 0;
  qv::UniqueFd listener_;
  std::unique_ptr<qv::link::ListenerPath> listenerPath_;
  std::vector<std::unique_ptr<PortLink>> ports_;
  std::deque<std::unique_ptr<Host>> waiting_;    // for a port ending a session
  std::vector<std::unique_ptr<Host>> refusing_;  // to be told ERROR_BUSY
  std::vector<pollfd> fds_;
  std::vector<Host*> polledHosts_;  // waiting and refusing, from fds_[1 + 2 * ports]
};

Relay::Relay(const RelaySettings& settings)
    : settings_(settings), console_(settings_.consolePath, settings_.portPaths.size()) {
  for (std::size_t i = 0; i < settings_.portPaths.size(); ++i) {
    ports_.push_back(
        std::make_unique<PortLink>(settings_.portPaths[i], static_cast<std::uint32_t>(i), settings_.target));
  }
}

bool Relay::Listen() {
  // Hosts (and whoever waits for the relay by its socket) may connect as
  // soon as the path is there, and only in a directory none but its user
  // can write to, as the guest runner serves.
  std::string error;
  listener_ = qv::link::ListenAsEndpoint(settings_.listenPath, SocketMode, error);
  if (!listener_.Valid()) {
    std::fprintf(stderr, "qv-vm-relay: cannot serve %s: %s\n", settings_.listenPath.c_str(), error.c_str());
    return false;
  }
  listenerPath_ = std::make_unique<qv::link::ListenerPath>(settings_.listenPath);
  return true;
}

bool Relay::Start() {
  ::signal(SIGPIPE, SIG_IGN);
  if (ports_.empty()) {
    std::fprintf(stderr, "qv-vm-relay: no port to serve\n");
    return false;
  }
  for (auto& port : ports_) {
    if (!port->Connect(Now())) {
      return false;
    }
  }
  if (!Listen()) {
    return false;
  }
  if (console_.Enabled()) {
    runnerStarts_ = console_.Starts();
    consoleLookAt_ = Now() + ConsoleLookSeconds;
  }
  return true;
}

// fds_: the listener, then each port and its host, then the hosts that wait
// or are being refused.
void Relay::BuildPollSet() {
  fds_.clear();
  polledHosts_.clear();
  fds_.push_back({listener_.Get(), POLLIN, 0});
  for (const auto& port : ports_) {
    pollfd portEntry{};
    pollfd hostEntry{};
    port->PollFor(portEntry, hostEntry);
    fds_.push_back(portEntry);
    fds_.push_back(hostEntry);
  }
  for (auto& host : waiting_) {
    polledHosts_.push_back(host.get());
  }
  for (auto& host : refusing_) {
    polledHosts_.push_back(host.get());
  }
  for (Host* host : polledHosts_) {
    fds_.push_back({host->fd.Get(), POLLIN, 0});
  }
}

Step Relay::HandleEvents() {
  constexpr short Readable = POLLIN | POLLHUP | POLLERR;
  const double now = Now();
  // The ports first: an answer that arrived goes out before anything ends.
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    PortLink& port = *ports_[i];
    if (port.Connected() && (fds_[1 + 2 * i].revents & Readable) != 0 && !port.ReadGuest(now)) {
      std::fprintf(stderr, "qv-vm-relay: the VM's port %zu closed; the VM has ended\n", i);
      return Step::VmEnded;
    }
  }
  // Hosts before the listener, so that a host that closed is gone before the
  // next one is judged busy.
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    Host* host = ports_[i]->AttachedHost();
    if (host != nullptr && (fds_[2 + 2 * i].revents & Readable) != 0) {
      ReadAvailable(host->fd.Get(), host->in, host->closed);
    }
  }
  const std::size_t first = 1 + 2 * ports_.size();
  for (std::size_t i = 0; i < polledHosts_.size(); ++i) {
    if ((fds_[first + i].revents & Readable) != 0) {
      ReadAvailable(polledHosts_[i]->fd.Get(), polledHosts_[i]->in, polledHosts_[i]->closed);
    }
  }
  for (auto& port : ports_) {
    port->Pump(now);
  }
  if ((fds_[0].revents & POLLIN) != 0) {
    AcceptHosts();
  }
  return Step::Continue;
}

void Relay::LookAtConsole(double now) {
  if (consoleLookAt_ == 0 || now < consoleLookAt_) {
    return;
  }
  consoleLookAt_ = now + ConsoleLookSeconds;
  const std::vector<std::uint64_t>& starts = console_.Starts();
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    if (starts[i] != runnerStarts_[i]) {
      runnerStarts_[i] = starts[i];
      if (ports_[i]->Connected()) {
        ports_[i]->Drop("the guest's runner started again", now);
      }
    }
  }
}

Step Relay::OnTimers(double now) {
  for (auto& port : ports_) {
    if (!port->OnTimers(now)) {
      return Step::Failed;
    }
  }
  LookAtConsole(now);
  return Step::Continue;
}

PortLink* Relay::FreePort() {
  for (auto& port : ports_) {
    if (port->Free()) {
      return port.get();
    }
  }
  return nullptr;
}

bool Relay::AnyPortUnheld() const {
  return std::any_of(ports_.begin(), ports_.end(), [](const auto& port) { return !port->Held(); });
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
    const double now = Now();
    auto host = std::make_unique<Host>();
    host->fd.Reset(fd);
    host->since = now;
    PortLink* port = waiting_.empty() ? FreePort() : nullptr;
    if (port != nullptr) {
      port->Take(std::move(host), now);
    } else if (AnyPortUnheld()) {
      waiting_.push_back(std::move(host));  // a port is ending a session
    } else {
      refusing_.push_back(std::move(host));  // decided once its attach is read
    }
  }
}

void Relay::SettleRefusals(double now) {
  for (auto it = refusing_.begin(); it != refusing_.end();) {
    Host& host = **it;
    const bool attachRead = host.in.size() >= qv::link::FrameLengthBytes + qv::AttachRequestBytes;
    if (!attachRead && !host.closed && now - host.since < RefuseReadSeconds) {
      ++it;
      continue;
    }
    if (!host.closed && AnyPortUnheld()) {
      waiting_.push_back(std::move(*it));  // a port came free meanwhile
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

void Relay::Promote(double now) {
  PortLink* port = nullptr;
  while (!waiting_.empty() && (port = FreePort()) != nullptr) {
    port->Take(std::move(waiting_.front()), now);
    waiting_.pop_front();
  }
}

int Relay::PollTimeout(double now) const {
  double next = consoleLookAt_;
  auto consider = [&next](double when) {
    if (when > 0 && (next == 0 || when < next)) {
      next = when;
    }
  };
  for (const auto& port : ports_) {
    consider(port->NextDeadline());
  }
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

int Relay::Finish(Step step) {
  // Whoever attaches next is told there is no endpoint rather than refused;
  // a relay started since, serving the same path, keeps its socket.
  if (listenerPath_) {
    listenerPath_->RemoveIfOwn();
  }
  return step == Step::VmEnded ? 0 : 1;
}

int Relay::Run() {
  if (!Start()) {
    return 1;
  }
  for (;;) {
    BuildPollSet();
    const int ready = ::poll(fds_.data(), fds_.size(), PollTimeout(Now()));
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "qv-vm-relay: poll: %s\n", std::strerror(errno));
      return Finish(Step::Failed);
    }
    Step step = ready > 0 ? HandleEvents() : Step::Continue;
    const double now = Now();
    if (step == Step::Continue) {
      step = OnTimers(now);
    }
    if (step != Step::Continue) {
      return Finish(step);
    }
    SettleRefusals(now);
    SettleWaiting(now);
    Promote(now);
    for (auto& port : ports_) {
      port->Pump(now);
    }
  }
}

}  // namespace

int RunRelay(const RelaySettings& settings) {
  Relay relay(settings);
  return relay.Run();
}

}  // namespace qvvm
