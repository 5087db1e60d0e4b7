#include "Serving/Acceptor.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
#include <system_error>

#include "Base/Diagnostics.h"
#include "Serving/ServingSources.h"

namespace qv::runner {
namespace {

// The share of the descriptor limit one worker loop may stand for.
constexpr rlim_t DescriptorsPerWorker = 64;
// Unattached connections may hold at most this share of the descriptor
// limit, so that they never starve the attached links and their runs.
constexpr rlim_t DescriptorsPerPending = 4;
// How long accept rests when even the reserve descriptor could not help.
constexpr std::chrono::milliseconds RetryMilliseconds{50};

using Clock = std::chrono::steady_clock;

UniqueFd OpenReserve() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace

Acceptor::Acceptor(RunnerShared& shared, LinkLoop& main) : shared_(shared), main_(main) {}

Acceptor::~Acceptor() { StopWorkers(); }

bool Acceptor::Start(std::string& error) {
  // The runner reaps whatever its commands leave behind, so nothing they
  // start outlives a kill as a zombie nobody waits for.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t handled;
  sigemptyset(&handled);
  for (int number : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) {
    sigaddset(&handled, number);
  }
  if (::sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) {
    error = std::string("sigprocmask: ") + std::strerror(errno);
    return false;
  }
  signals_.Reset(::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals_.Valid()) {
    error = std::string("signalfd: ") + std::strerror(errno);
    return false;
  }
  timer_.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!timer_.Valid()) {
    error = std::string("timerfd: ") + std::strerror(errno);
    return false;
  }
  if (const int result = main_.Open(); result < 0) {
    error = std::string("epoll: ") + std::strerror(-result);
    return false;
  }
  signalsInterest_.Init(main_.Epoll(), signals_.Get(), Token(ServingSource::Signals));
  signalsInterest_.Want(EPOLLIN);
  timerInterest_.Init(main_.Epoll(), timer_.Get(), Token(ServingSource::Timer));
  timerInterest_.Want(EPOLLIN);
  WatchKeeper();
  return true;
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

bool Acceptor::AddListener(const std::string& path, unsigned workers, PeerPolicy policy, std::string& error) {
  policy_ = std::move(policy);
  // Hosts that connect before the workers run wait in the backlog.
  listener_ = CreateListener(path, policy_.AllowsOthers() ? SharedSocketMode : PrivateSocketMode, error);
  if (!listener_.Valid()) {
    return false;
  }
  listenerPath_ = std::make_unique<ListenerPath>(path);
  reserve_ = OpenReserve();
  if (!reserve_.Valid()) {
    error = std::string("cannot open the acceptor's descriptors: ") + std::strerror(errno);
    return false;
  }
  rlimit files{};
  std::size_t cap = MaxPendingLinks;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    cap = static_cast<std::size_t>(std::clamp<rlim_t>(files.rlim_cur / DescriptorsPerPending, 1, cap));
  }
  pending_.Init(main_.Epoll(), cap);
  if (const int result = OpenEventFd(shared_.gate.freed); result < 0) {
    error = std::string("eventfd: ") + std::strerror(-result);
    return false;
  }
  if (!StartWorkers(workers, error)) {
    return false;
  }
  freedInterest_.Init(main_.Epoll(), shared_.gate.freed.Get(), Token(ServingSource::Freed));
  freedInterest_.Want(EPOLLIN);
  listenerInterest_.Init(main_.Epoll(), listener_.Get(), Token(ServingSource::Listener));
  listenerInterest_.Want(EPOLLIN);
  return true;
}

bool Acceptor::StartWorkers(unsigned count, std::string& error) {
  // Each loop holds descriptors; leave nearly all of them to links.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    count = static_cast<unsigned>(std::clamp<rlim_t>(files.rlim_cur / DescriptorsPerWorker, 1, count));
  }
  if (const int result = OpenEventFd(shared_.stop); result < 0) {
    error = std::string("eventfd: ") + std::strerror(-result);
    return false;
  }
  for (unsigned i = 0; i < count; ++i) {
    auto loop = std::make_unique<LinkLoop>(shared_);
    if (const int result = loop->OpenAsWorker(); result < 0) {
      error = std::string("worker loop: ") + std::strerror(-result);
      return false;
    }
    LinkLoop* raw = loop.get();
    Worker worker;
    try {
      worker.thread = std::thread([raw] { raw->Serve(nullptr); });
    } catch (const std::system_error& failure) {
      error = std::string("cannot start a thread: ") + failure.what();
      return false;
    }
    worker.loop = std::move(loop);
    workers_.push_back(std::move(worker));
  }
  return true;
}

void Acceptor::StopWorkers() {
  // Each worker kills and reaps its own commands on its thread.
  if (workers_.empty()) {
    return;
  }
  SignalEventFd(shared_.stop.Get());
  for (Worker& worker : workers_) {
    worker.thread.join();
  }
  workers_.clear();
}

int Acceptor::Serve() {
  const int status = main_.Serve(this);
  StopWorkers();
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
  std::string who;
  if (!PeerAllowed(fd.Get(), policy_, who)) {
    DiagnoseRunner("refused a connection from " + who + ": not this runner's user");
    return;  // closed as fd goes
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
  ::timerfd_settime(timer_.Get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void Acceptor::HandOff(HandedLink link) {
  if (workers_.empty()) {
    return;  // the listener is watched only once the workers run
  }
  // The worker with the fewest links; among equals, the next in turn.
  Worker* target = &workers_[nextWorker_ % workers_.size()];
  std::size_t fewest = target->loop->Inbox().Links();
  for (std::size_t k = 1; k < workers_.size(); ++k) {
    Worker& worker = workers_[(nextWorker_ + k) % workers_.size()];
    const std::size_t links = worker.loop->Inbox().Links();
    if (links < fewest) {
      target = &worker;
      fewest = links;
    }
  }
  nextWorker_ = (nextWorker_ + 1) % workers_.size();
  target->loop->Inbox().Push(std::move(link));
}

}  // namespace qv::runner
