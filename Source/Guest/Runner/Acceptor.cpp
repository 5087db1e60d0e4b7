#include "Acceptor.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace qv::runner {
namespace {

// The share of the descriptor limit one worker loop may stand for.
constexpr rlim_t DescriptorsPerWorker = 64;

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
  if (!main_.Open(error)) {
    return false;
  }
  signalsInterest_.Init(main_.Epoll(), signals_.Get(), Token(Source::Signals));
  signalsInterest_.Want(EPOLLIN);
  return true;
}

bool Acceptor::AddListener(const std::string& path, unsigned workers, std::string& error) {
  // Hosts that connect before the workers run wait in the backlog.
  listener_ = CreateListener(path, error);
  if (!listener_.Valid()) {
    return false;
  }
  listenerPath_ = std::make_unique<ListenerPath>(path);
  if (!OpenEventFd(shared_.gate.freed, error) || !StartWorkers(workers, error)) {
    return false;
  }
  freedInterest_.Init(main_.Epoll(), shared_.gate.freed.Get(), Token(Source::Freed));
  freedInterest_.Want(EPOLLIN);
  listenerInterest_.Init(main_.Epoll(), listener_.Get(), Token(Source::Listener));
  listenerInterest_.Want(EPOLLIN);
  return true;
}

bool Acceptor::StartWorkers(unsigned count, std::string& error) {
  // Each loop holds descriptors; leave nearly all of them to links.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    count = static_cast<unsigned>(std::clamp<rlim_t>(files.rlim_cur / DescriptorsPerWorker, 1, count));
  }
  if (!OpenEventFd(shared_.stop, error)) {
    return false;
  }
  for (unsigned i = 0; i < count; ++i) {
    auto loop = std::make_unique<LinkLoop>(shared_);
    if (!loop->OpenAsWorker(error)) {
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

void Acceptor::OnForeignEvent(Source source) {
  switch (source) {
    case Source::Signals:
      OnSignals();
      return;
    case Source::Listener:
      AcceptLinks();
      return;
    case Source::Freed:
      DrainEventFd(shared_.gate.freed.Get());
      listenerInterest_.Want(EPOLLIN);  // a descriptor is free again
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
      HandOff(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) {
      continue;
    }
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors: stop watching the listener until a worker
      // closes a link, rather than wake for the same waiting connection
      // over and over. One more try once the flag is up: a link may have
      // closed before its worker could see the flag.
      if (!shared_.gate.paused.exchange(true)) {
        std::fprintf(stderr, "qv-guest-runner: accept: %s; waiting for a link to close\n", std::strerror(errno));
        continue;
      }
      listenerInterest_.Want(0);
      return;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      std::fprintf(stderr, "qv-guest-runner: accept: %s\n", std::strerror(errno));
    }
    shared_.gate.paused.store(false);
    return;
  }
}

void Acceptor::HandOff(int fd) {
  if (workers_.empty()) {
    ::close(fd);  // the listener is watched only once the workers run
    return;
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
  target->loop->Inbox().Push(fd);
}

}  // namespace qv::runner
