#include "Serving/Acceptor.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "Base/DescriptorLimit.h"
#include "Base/Diagnostics.h"
#include "Base/EventFd.h"
#include "Serving/ServingSources.h"

namespace qv::runner {
namespace {

// Unattached connections may hold at most this share of the descriptor
// limit, so that they never starve the attached links and their runs.
constexpr std::size_t DescriptorsPerPending = 4;
// How long accept rests when even the reserve descriptor could not help.
constexpr std::chrono::milliseconds RetryMilliseconds{50};

using Clock = std::chrono::steady_clock;

UniqueFd OpenReserve() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// A step of the acceptor's start that failed: its line, and its -errno.
int StartFailed(const char* step, int error) {
  DiagnoseRunner(std::string(step) + ": " + std::strerror(error));
  return -error;
}

}  // namespace

Acceptor::Acceptor(RunnerShared& shared, LinkLoop& main) : shared_(shared), main_(main), workers_(shared) {}

Acceptor::~Acceptor() = default;

int Acceptor::Start() {
  // The runner reaps whatever its commands leave behind, so nothing they
  // start outlives a kill as a zombie nobody waits for.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    // Only leftovers go unreaped; the runs are still held and reaped.
    DiagnoseRunner(std::string("cannot become a subreaper: ") + std::strerror(errno));
  }
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t handled;
  sigemptyset(&handled);
  for (int number : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) {
    sigaddset(&handled, number);
  }
  if (::sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) {
    return StartFailed("sigprocmask", errno);
  }
  signals_.Reset(::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals_.Valid()) {
    return StartFailed("signalfd", errno);
  }
  timer_.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!timer_.Valid()) {
    return StartFailed("timerfd", errno);
  }
  signalsInterest_.Init(main_.Epoll(), signals_.Get(), Token(ServingSource::Signals));
  signalsInterest_.Want(EPOLLIN);
  timerInterest_.Init(main_.Epoll(), timer_.Get(), Token(ServingSource::Timer));
  timerInterest_.Want(EPOLLIN);
  WatchKeeper();
  return 0;
}

void Acceptor::WatchKeeper() {
  const int keeper = shared_.groups.Cgroups().KeeperExitWatch();
  if (keeper >= 0) {
    keeperInterest_.Init(main_.Epoll(), keeper, Token(ServingSource::Keeper));
    keeperInterest_.Want(EPOLLIN);
  }
}

void Acceptor::OnKeeperEnded() {
  keeperInterest_.Close();
  keeperRetryAt_ = Clock::time_point::max();
  const int replaced = shared_.groups.Cgroups().ReplaceEndedKeeper();
  if (replaced == 0) {
    DiagnoseRunner("the keeper (qv-keeper) ended before the runner; started another");
    WatchKeeper();
  } else {
    // Out of processes, most likely: runs outlive a SIGKILL of the runner
    // until a keeper starts again.
    DiagnoseRunner(std::string("the keeper (qv-keeper) ended and no other starts: ") + std::strerror(-replaced) +
                   "; trying again shortly");
    keeperRetryAt_ = Clock::now() + RetryMilliseconds;
  }
  ArmTimer();
}

int Acceptor::AddListener(const std::string& path, unsigned workers, PeerPolicy policy) {
  policy_ = std::move(policy);
  // Hosts that connect before the workers run wait in the backlog.
  const int listening = CreateListener(path, policy_.AllowsOthers() ? SharedSocketMode : PrivateSocketMode, listener_);
  if (listening < 0) {
    return listening;
  }
  listenerPath_ = std::make_unique<link::ListenerPath>(path);
  reserve_ = OpenReserve();
  if (!reserve_.Valid()) {
    return StartFailed("cannot open the acceptor's descriptors", errno);
  }
  pending_.Init(main_.Epoll(), DescriptorLimitShare(DescriptorsPerPending, MaxPendingLinks));
  const int gate = OpenEventFd(shared_.gate.freed);
  if (gate < 0) {
    return StartFailed("eventfd", -gate);
  }
  const int started = workers_.Start(workers);
  if (started < 0) {
    return started;
  }
  freedInterest_.Init(main_.Epoll(), shared_.gate.freed.Get(), Token(ServingSource::Freed));
  freedInterest_.Want(EPOLLIN);
  listenerInterest_.Init(main_.Epoll(), listener_.Get(), Token(ServingSource::Listener));
  listenerInterest_.Want(EPOLLIN);
  return 0;
}

int Acceptor::Serve() {
  const int status = main_.Serve(this);
  workers_.Stop();
  return status;
}

void Acceptor::OnForeignEvent(std::uint64_t token) {
  const std::uint64_t id = IdOf(token);
  switch (SourceOf<ServingSource>(token)) {
    case ServingSource::Signals:
      OnSignals();
      return;
    case ServingSource::Listener:
      AcceptLinks();
      return;
    case ServingSource::Freed:
      DrainEventFd(shared_.gate.freed.Get());
      ResumeListener();  // a descriptor is free again
      return;
    case ServingSource::Pending: {
      HandedLink ready;
      if (pending_.OnInput(id, ready)) {
        HandOff(std::move(ready));
      }
      ArmTimer();
      return;
    }
    case ServingSource::Timer:
      OnTimer();
      return;
    case ServingSource::Keeper:
      OnKeeperEnded();
      return;
    default:
      return;
  }
}

void Acceptor::OnSignals() {
  signalfd_siginfo info;
  while (::read(signals_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo != SIGCHLD) {
      main_.RequestStop();
    }
  }
  main_.ReapLeftovers();
}

void Acceptor::AcceptLinks() {
  for (;;) {
    const int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(UniqueFd(fd));
      continue;
    }
    const int error = errno;
    if (error == EINTR || error == ECONNABORTED) {
      continue;
    }
    if (OutOfDescriptors(error)) {
      // accept looks for a free number before it looks at the queue: with
      // no newcomer waiting, nobody needs room, so nobody is made to go.
      if (!ConnectionWaiting()) {
        break;
      }
      if (pending_.DropOldest() || ShedOne()) {
        continue;
      }
    }
    if (OutOfDescriptors(error) || error == ENOBUFS || error == ENOMEM) {
      DiagnoseRunner(std::string("accept: ") + std::strerror(error) + "; trying again shortly");
      PauseListener();
      break;
    }
    if (error != EAGAIN && error != EWOULDBLOCK) {
      DiagnoseRunner(std::string("accept: ") + std::strerror(error));
    }
    break;
  }
  if (!reserve_.Valid()) {
    reserve_ = OpenReserve();  // given up earlier; take it back when one is free
  }
  ArmTimer();
}

void Acceptor::Admit(UniqueFd fd) {
  if (CheckPeer(fd.Get(), policy_) < 0) {
    return;  // closed as fd goes; the check said whom it refused
  }
  pending_.Add(std::move(fd));
}

bool Acceptor::ConnectionWaiting() const {
  pollfd ready{listener_.Get(), POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

bool Acceptor::ShedOne() {
  if (!reserve_.Valid()) {
    return false;
  }
  reserve_.Reset();
  UniqueFd newcomer(::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  const bool shed = newcomer.Valid();
  newcomer.Reset();
  reserve_ = OpenReserve();
  if (shed) {
    DiagnoseRunner("out of descriptors: closed a new connection unserved");
  }
  return shed && reserve_.Valid();
}

void Acceptor::PauseListener() {
  listenerInterest_.Want(0);
  shared_.gate.paused.store(true);
  retryAt_ = Clock::now() + RetryMilliseconds;
}

void Acceptor::ResumeListener() {
  shared_.gate.paused.store(false);
  retryAt_ = Clock::time_point::max();
  listenerInterest_.Want(EPOLLIN);
  ArmTimer();
}

void Acceptor::OnTimer() {
  std::uint64_t expirations = 0;
  while (::read(timer_.Get(), &expirations, sizeof expirations) < 0 && errno == EINTR) {
  }
  const Clock::time_point now = Clock::now();
  pending_.Expire(now);
  if (now >= keeperRetryAt_) {
    OnKeeperEnded();
  }
  if (now >= retryAt_) {
    ResumeListener();
    return;
  }
  ArmTimer();
}

void Acceptor::ArmTimer() {
  const Clock::time_point next = std::min({pending_.NextDeadline(), retryAt_, keeperRetryAt_});
  itimerspec when{};
  if (next != Clock::time_point::max()) {
    // steady_clock is CLOCK_MONOTONIC; a time already past fires at once.
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    when.it_value.tv_sec = static_cast<time_t>(since / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(since % 1000000000);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) {
      when.it_value.tv_nsec = 1;  // zero would disarm it
    }
  }
  if (::timerfd_settime(timer_.Get(), TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
    // Deadlines and retries then wait for the next connection or signal.
    DiagnoseRunner(std::string("timerfd_settime: ") + std::strerror(errno));
  }
}

void Acceptor::HandOff(HandedLink link) {
  if (!workers_.Empty()) {  // the listener is watched only once the workers run
    workers_.HandOff(std::move(link));
  }
}

}  // namespace qv::runner
