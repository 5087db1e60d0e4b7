#include "Links/LinkLoop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Links/DeviceStreams.h"

namespace qv::runner {
namespace {

constexpr int EventBatch = 64;
// How often a device without a host is looked at for a new one.
constexpr int HostWatchMilliseconds = 20;

}  // namespace

bool LinkLoop::CheckPollable(int fd, const char* which, std::string& error) {
  // A regular file cannot be waited on; say so now rather than stall.
  if (!epoll_.CanWatch(fd)) {
    error = std::string("standard ") + which + " cannot be polled (" + std::strerror(errno) +
            "); give a pipe, socket or terminal";
    return false;
  }
  return true;
}

LinkLoop::LinkLoop(RunnerShared& shared) : shared_(shared) {}

LinkLoop::~LinkLoop() { EndAllRuns(); }

bool LinkLoop::Open(std::string& error) { return epoll_.Open(error); }

bool LinkLoop::OpenAsWorker(std::string& error) {
  if (!epoll_.Open(error) || !inbox_.Open(error)) {
    return false;
  }
  isWorker_ = true;
  stopInterest_.Init(epoll_, shared_.stop.Get(), Token(LinkSource::Stop));
  stopInterest_.Want(EPOLLIN);
  inboxInterest_.Init(epoll_, inbox_.WakeFd(), Token(LinkSource::Inbox));
  inboxInterest_.Want(EPOLLIN);
  return true;
}

bool LinkLoop::AddStdio(std::string& error) {
  if (!PrepareStream(STDIN_FILENO, error) || !PrepareStream(STDOUT_FILENO, error) ||
      !CheckPollable(STDIN_FILENO, "input", error) || !CheckPollable(STDOUT_FILENO, "output", error)) {
    return false;
  }
  servesStdio_ = true;
  AdmitLink(LinkKind::Stdio, UniqueFd(), STDIN_FILENO, STDOUT_FILENO);
  return true;
}

bool LinkLoop::AddDevice(const std::string& path, std::string& error) {
  UniqueFd device = OpenDevice(path, error);
  if (!device.Valid()) {
    return false;
  }
  const int fd = device.Get();
  AdmitLink(LinkKind::Device, std::move(device), fd, fd);
  return true;
}

Link& LinkLoop::AdmitLink(LinkKind kind, UniqueFd owned, int inFd, int outFd) {
  const std::uint64_t id = shared_.nextLinkId.fetch_add(1);
  Link& link = links_.try_emplace(id, pool_).first->second;
  link.id = id;
  link.policy = &PolicyOf(kind);
  link.owned = std::move(owned);
  link.inFd = inFd;
  link.outFd = outFd;
  link.input.resize(LinkInputBytes);
  if (link.policy->writeCopyBytes != 0) {
    link.out.CopyWritesUpTo(link.policy->writeCopyBytes);
  }
  if (link.policy->passageBytes != 0) {
    // Without the pipe (out of descriptors) the copies carry it all.
    (void)link.out.SpliceWritesThrough(link.policy->passageBytes);
  }
  link.inInterest.Init(epoll_, inFd, Token(LinkSource::In, id));
  if (!link.OneStream()) {
    link.outInterest.Init(epoll_, outFd, Token(LinkSource::Out, id));
  }
  UpdateLinkInterest(link);
  return link;
}

Link* LinkLoop::FindLink(std::uint64_t id) {
  auto found = links_.find(id);
  return found == links_.end() ? nullptr : &found->second;
}

void LinkLoop::AdoptHandedLinks() {
  for (HandedLink& handed : inbox_.TakeAll()) {
    const int fd = handed.fd.Get();
    Link& link = AdmitLink(LinkKind::Socket, std::move(handed.fd), fd, fd);
    if (!AssignRunCredentials(link)) {
      Diagnose("link %llu: closed, its peer's credentials cannot be read", link.id, std::string());
      CloseLink(link);
      continue;
    }
    // The acceptor read the attach record; it is this link's first frame.
    std::copy(handed.head.begin(), handed.head.end(), link.input.begin());
    link.inputUsed = handed.head.size();
    ServeInput(link);
  }
}

bool LinkLoop::AssignRunCredentials(Link& link) const {
  if (!shared_.runsAsPeers) {
    return true;
  }
  RunCredentials peer;
  if (!PeerCredentials(link.inFd, peer)) {
    return false;
  }
  if (peer.uid != 0 && peer.uid != ::geteuid()) {
    link.runAs = peer;
  }
  return true;
}

bool LinkLoop::Finished() const {
  return stopRequested_ || (servesStdio_ && stdioClosed_ && runs_.Empty());
}

bool LinkLoop::AnyHostGone() const {
  return std::any_of(links_.begin(), links_.end(),
                     [](const auto& entry) { return entry.second.state == link::VmState::HostGone; });
}

int LinkLoop::Serve(ForeignEvents* foreign) {
  epoll_event events[EventBatch];
  while (!Finished()) {
    const bool watching = AnyHostGone();
    const int count = epoll_.Wait(events, EventBatch, watching ? HostWatchMilliseconds : -1);
    if (count < 0 && errno != EINTR) {
      std::fprintf(stderr, "qv-guest-runner: epoll_wait: %s\n", std::strerror(errno));
      return 1;
    }
    for (int i = 0; i < count; ++i) {
      Dispatch(events[i].data.u64, events[i].events, foreign);
      DrainResumed();
      SettleHungUpLinks();
    }
    if (watching) {
      WatchForHosts();
    }
  }
  EndAllRuns();
  return 0;
}

void LinkLoop::Dispatch(std::uint64_t token, std::uint32_t events, ForeignEvents* foreign) {
  const std::uint64_t id = IdOf(token);
  switch (BlockOf(token)) {
    case SourceBlock::Runs:
      if (SourceOf<RunSource>(token) == RunSource::Output) {
        OnRunOutput(id);
      } else {
        OnRunExit(id);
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
      OnLinkEvent(id, events, false);
      return;
    case LinkSource::Out:
      OnLinkEvent(id, events, true);
      return;
    case LinkSource::Inbox:
      AdoptHandedLinks();
      return;
    case LinkSource::Stop:
      stopRequested_ = true;
      return;
  }
}

void LinkLoop::OnLinkEvent(std::uint64_t id, std::uint32_t events, bool outOnly) {
  Link* link = FindLink(id);
  if (link == nullptr) {
    return;
  }
  if (outOnly || (link->OneStream() && (events & EPOLLOUT) != 0)) {
    FlushLink(*link);
    if (link->inputUsed > 0) {
      ServeInput(*link);  // frames left uncut while the queue was full
    }
  }
  if (!outOnly && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
    OnLinkInput(*link);
  }
}

void LinkLoop::FlushLink(Link& link) {
  if (link.hungUp || link.state == link::VmState::HostGone) {
    return;
  }
  // Held text goes out as the host takes the queue, whether or not its
  // command writes again; each turn frames some, so the loop ends.
  for (;;) {
    if (!link.out.Flush(link.outFd)) {
      link.hungUp = true;
      return;
    }
    if (!link.out.Holding() || link.out.PendingBytes() >= LinkHighWater) {
      break;
    }
    link.out.FrameHeld(LinkHighWater - link.out.PendingBytes());
  }
  ResumePipes(link);
  UpdateLinkInterest(link);
}

void LinkLoop::UpdateLinkInterest(Link& link) {
  if (link.state == link::VmState::HostGone) {
    link.inInterest.Want(0);
    link.outInterest.Want(0);
    return;
  }
  const std::uint32_t in = link.out.PendingBytes() < LinkHighWater ? EPOLLIN : 0u;
  const std::uint32_t out = link.out.Empty() ? 0u : EPOLLOUT;
  if (link.OneStream()) {
    link.inInterest.Want(in | out);
    return;
  }
  link.inInterest.Want(in);
  link.outInterest.Want(out);
}

void LinkLoop::SettleHungUpLinks() {
  std::vector<std::uint64_t> hungUp;
  for (auto& entry : links_) {
    if (entry.second.hungUp) {
      hungUp.push_back(entry.first);
    }
  }
  for (std::uint64_t id : hungUp) {
    Link& link = links_.at(id);
    link.hungUp = false;
    ApplyStep(link, link::VmEvent::HungUp, {}, nullptr);
  }
}

void LinkLoop::CloseLink(Link& link) {
  DetachRuns(link);
  const LinkPolicy& policy = *link.policy;
  if (policy.endsRunner) {
    stdioClosed_ = true;
  }
  links_.erase(link.id);
  pool_.ReturnFreedMemory();
  if (policy.handedOver && isWorker_) {
    inbox_.LinkClosed();
    shared_.gate.DescriptorFreed();
  }
}

void LinkLoop::WatchForHosts() {
  for (auto& entry : links_) {
    Link& link = entry.second;
    if (link.state != link::VmState::HostGone) {
      continue;
    }
    pollfd probe{link.inFd, POLLIN, 0};
    if (::poll(&probe, 1, 0) >= 0 && (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
      ApplyStep(link, link::VmEvent::HostSeen, {}, nullptr);
    }
  }
}

}  // namespace qv::runner
