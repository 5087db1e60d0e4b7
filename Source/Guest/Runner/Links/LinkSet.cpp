#include "Links/LinkSet.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "Links/LinkAnswers.h"
#include "Links/LinkSources.h"

namespace qv::runner {

LinkSet::LinkSet(RunnerShared& shared, EpollSet& epoll, WorkerInbox& inbox, RunSet& runs)
    : shared_(shared), epoll_(epoll), inbox_(inbox), runs_(runs) {}

Link& LinkSet::Admit(LinkKind kind, UniqueFd owned, int inFd, int outFd) {
  const std::uint64_t id = shared_.nextLinkId.fetch_add(1);
  Link& link = links_.try_emplace(id, pool_).first->second;
  link.id = id;
  link.policy = &PolicyOf(kind);
  link.owned = std::move(owned);
  link.inFd = inFd;
  link.outFd = outFd;
  link.input.resize(LinkInputBytes);
  if (const int result = link.out.WriteFor(*link.policy); result < 0) {
    Diagnose("qv-guest-runner: link %llu: %s\n", link.id,
             std::string("no pipe for its writes (") + std::strerror(-result) + "); copies carry them all");
  }
  link.inInterest.Init(epoll_, inFd, Token(LinkSource::In, id));
  if (!link.OneStream()) {
    link.outInterest.Init(epoll_, outFd, Token(LinkSource::Out, id));
  }
  UpdateInterest(link);
  return link;
}

Link* LinkSet::Find(std::uint64_t id) {
  auto found = links_.find(id);
  return found == links_.end() ? nullptr : &found->second;
}

std::vector<std::uint64_t> LinkSet::Pick(bool (*which)(const Link&)) const {
  std::vector<std::uint64_t> ids;
  for (const auto& entry : links_) {
    if (which(entry.second)) {
      ids.push_back(entry.first);
    }
  }
  return ids;
}

bool LinkSet::Any(bool (*which)(const Link&)) const {
  for (const auto& entry : links_) {
    if (which(entry.second)) {
      return true;
    }
  }
  return false;
}

void LinkSet::Flush(Link& link) {
  if (link.hungUp || link.state == link::VmState::HostGone) {
    return;
  }
  // Held text goes out as the host takes the queue, whether or not its
  // command writes again; each turn frames some, so the loop ends.
  for (;;) {
    if (link.out.Flush(link.outFd) < 0) {
      link.hungUp = true;
      return;
    }
    if (!link.out.Holding() || link.out.PendingBytes() >= LinkHighWater) {
      break;
    }
    link.out.FrameHeld(LinkHighWater - link.out.PendingBytes());
  }
  if (link.out.PendingBytes() < LinkLowWater) {
    runs_.ResumeLink(link.id);
  }
  UpdateInterest(link);
}

void LinkSet::UpdateInterest(Link& link) {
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

void LinkSet::Close(Link& link) {
  runs_.DetachLink(link.id);
  const LinkPolicy& policy = *link.policy;
  if (policy.endsRunner) {
    runnerLinkClosed_ = true;
  }
  links_.erase(link.id);
  pool_.ReturnFreedMemory();
  // Only a worker is handed links.
  if (policy.handedOver) {
    inbox_.LinkClosed();
    shared_.gate.DescriptorFreed();
  }
}

RunOutlet LinkSet::Outlet() {
  RunOutlet outlet;
  outlet.owner = this;
  outlet.readOutput = [](void* owner, std::uint64_t link, int fd, std::uint32_t unit) {
    return static_cast<LinkSet*>(owner)->ReadOutput(link, fd, unit);
  };
  outlet.flush = [](void* owner, std::uint64_t link) { return static_cast<LinkSet*>(owner)->Flush(link); };
  outlet.tellText = [](void* owner, std::uint64_t link, std::uint32_t unit, const std::string& text) {
    static_cast<LinkSet*>(owner)->TellText(link, unit, text);
  };
  outlet.tellExit = [](void* owner, std::uint64_t link, std::uint32_t unit, std::uint32_t exitCode) {
    static_cast<LinkSet*>(owner)->TellExit(link, unit, exitCode);
  };
  return outlet;
}

ssize_t LinkSet::ReadOutput(std::uint64_t id, int fd, std::uint32_t unit) {
  Link* link = Find(id);
  if (link == nullptr) {
    return -ENOTCONN;
  }
  const std::size_t pending = link->out.PendingBytes();
  if (pending >= LinkHighWater) {
    return -ENOBUFS;
  }
  return link->out.ReadOutput(fd, unit, LinkHighWater - pending);
}

bool LinkSet::Flush(std::uint64_t id) {
  Link* link = Find(id);
  if (link == nullptr) {
    return false;
  }
  Flush(*link);
  return !link->hungUp;
}

void LinkSet::TellText(std::uint64_t id, std::uint32_t unit, const std::string& text) {
  if (Link* link = Find(id)) {
    QueueText(link->out, unit, text);
  }
}

void LinkSet::TellExit(std::uint64_t id, std::uint32_t unit, std::uint32_t exitCode) {
  if (Link* link = Find(id)) {
    QueueExit(link->out, unit, exitCode);
  }
}

}  // namespace qv::runner
