#include "Links/LinkLoop.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Base/Diagnostics.h"
#include "Links/DeviceStreams.h"

namespace qv::runner {
namespace {

constexpr int EventBatch = 64;
// How often a device without a host is looked at for a new one.
constexpr int HostWatchMilliseconds = 20;

}  // namespace

LinkLoop::LinkLoop(RunnerShared& shared)
    : shared_(shared),
      links_(shared, epoll_, inbox_, runs_),
      runs_(epoll_, shared.groups, links_.Outlet()),
      sessions_(shared, links_, runs_) {}

LinkLoop::~LinkLoop() { End(); }

int LinkLoop::CheckPollable(int fd, const char* which) {
  // A regular file cannot be waited on; say so now rather than stall.
  const int result = epoll_.CanWatch(fd);
  if (result < 0) {
    Diagnose("qv-guest-runner: descriptor %llu: %s\n", static_cast<unsigned long long>(fd),
             std::string("standard ") + which + " cannot be polled (" + std::strerror(-result) +
                 "); give a pipe, socket or terminal");
  }
  return result;
}

int LinkLoop::Open() { return epoll_.Open(); }

int LinkLoop::OpenAsWorker() {
  if (const int result = epoll_.Open(); result < 0) {
    return result;
  }
  if (const int result = inbox_.Open(); result < 0) {
    return result;
  }
  stopInterest_.Init(epoll_, shared_.stop.Get(), Token(LinkSource::Stop));
  stopInterest_.Want(EPOLLIN);
  inboxInterest_.Init(epoll_, inbox_.WakeFd(), Token(LinkSource::Inbox));
  inboxInterest_.Want(EPOLLIN);
  return 0;
}

int LinkLoop::AddStdio() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    if (const int result = PrepareStream(fd); result < 0) {
      return result;
    }
  }
  if (const int result = CheckPollable(STDIN_FILENO, "input"); result < 0) {
    return result;
  }
  if (const int result = CheckPollable(STDOUT_FILENO, "output"); result < 0) {
    return result;
  }
  servesStdio_ = true;
  links_.Admit(LinkKind::Stdio, UniqueFd(), STDIN_FILENO, STDOUT_FILENO);
  return 0;
}

int LinkLoop::AddDevice(const std::string& path) {
  UniqueFd device;
  if (const int result = OpenDevice(path, device); result < 0) {
    return result;
  }
  const int fd = device.Get();
  links_.Admit(LinkKind::Device, std::move(device), fd, fd);
  return 0;
}

bool LinkLoop::Finished() const {
  return stopRequested_ || (servesStdio_ && links_.EndsRunner() && runs_.Empty());
}

int LinkLoop::Serve(ForeignEvents* foreign) {
  epoll_event events[EventBatch];
  while (!Finished()) {
    const bool watching = sessions_.AnyHostGone();
    int count = PollBriefly(events);
    if (count <= 0) {
      count = epoll_.Wait(events, EventBatch, watching ? HostWatchMilliseconds : -1);
    }
    if (count < 0 && errno != EINTR) {
      std::fprintf(stderr, "qv-guest-runner: epoll_wait: %s\n", std::strerror(errno));
      return 1;
    }
    for (int i = 0; i < count; ++i) {
      Dispatch(events[i].data.u64, events[i].events, foreign);
      runs_.DrainResumed();
      sessions_.SettleHungUp();
    }
    if (watching) {
      sessions_.WatchForHosts();
    }
  }
  End();
  return 0;
}

int LinkLoop::PollBriefly(epoll_event* events) {
  InputSpin::Clock::time_point until{};
  if (!sessions_.PollWanted(until)) {
    return 0;
  }
  // Every source of the loop is polled, not only the link that asked: a
  // kill, a run's output or another link is served as soon as it comes.
  int count = 0;
  do {
    count = epoll_.Wait(events, EventBatch, 0);
  } while (count == 0 && InputSpin::Clock::now() < until);
  sessions_.PollEnded(count > 0);
  return count;
}

void LinkLoop::Dispatch(std::uint64_t token, std::uint32_t events, ForeignEvents* foreign) {
  const std::uint64_t id = IdOf(token);
  switch (BlockOf(token)) {
    case SourceBlock::Runs:
      if (SourceOf<RunSource>(token) == RunSource::Output) {
        runs_.OnOutput(id);
      } else {
        runs_.OnExit(id);
      }
      return;
    case SourceBlock::Links:
      break;
    case SourceBlock::Serving:
      if (foreign != nullptr) {
        foreign->OnForeignEvent(token);
      }
      return;
  }
  switch (SourceOf<LinkSource>(token)) {
    case LinkSource::In:
      sessions_.OnLinkEvent(id, events, false);
      return;
    case LinkSource::Out:
      sessions_.OnLinkEvent(id, events, true);
      return;
    case LinkSource::Inbox:
      sessions_.Adopt(inbox_.TakeAll());
      return;
    case LinkSource::Stop:
      stopRequested_ = true;
      return;
  }
}

void LinkLoop::End() {
  runs_.EndAll();
  links_.Clear();
}

}  // namespace qv::runner
