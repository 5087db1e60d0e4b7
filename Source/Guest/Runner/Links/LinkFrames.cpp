// A link's input: read when its host writes, cut into frames while the
// output queue has room, each frame classified as an event of the session
// table (LinkSessions.cpp carries the table's actions out).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "LinkFrame.h"
#include "Links/LinkSessions.h"

namespace qv::runner {

void LinkSessions::OnLinkEvent(std::uint64_t id, std::uint32_t events, bool outOnly) {
  Link* link = links_.Find(id);
  if (link == nullptr) {
    return;
  }
  if (outOnly || (link->OneStream() && (events & EPOLLOUT) != 0)) {
    links_.Flush(*link);
    if (link->inputUsed > 0) {
      Serve(*link);  // frames left uncut while the queue was full
    }
  }
  if (!outOnly && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
    Read(*link);
  }
}

void LinkSessions::Adopt(std::vector<HandedLink> handed) {
  for (HandedLink& one : handed) {
    const int fd = one.fd.Get();
    Link& link = links_.Admit(LinkKind::Socket, std::move(one.fd), fd, fd);
    if (!AssignRunCredentials(link)) {
      Diagnose("link %llu: closed, its peer's credentials cannot be read", link.id, std::string());
      links_.Close(link);
      continue;
    }
    // The acceptor read the attach record; it is this link's first frame.
    std::copy(one.head.begin(), one.head.end(), link.input.begin());
    link.inputUsed = one.head.size();
    Serve(link);
  }
}

void LinkSessions::Read(Link& link) {
  if (link.state == link::VmState::HostGone) {
    return;
  }
  if (link.inputUsed == link.input.size()) {
    return;  // whole frames wait for room in the output queue
  }
  const ssize_t got = ::read(link.inFd, link.input.data() + link.inputUsed, link.input.size() - link.inputUsed);
  if (got > 0) {
    link.inputUsed += static_cast<std::size_t>(got);
    Serve(link);
    // Answered, with a transfer open: its next step is near (InputSpin.h).
    InputSpin::Clock::time_point until{};
    if (!link.hungUp && link.transfers.Count() > 0 && link.out.PendingBytes() == 0 && link.spin.Begin(until)) {
      pollLink_ = link.id;
      pollUntil_ = until;
    }
    return;
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return;
  }
  link.hungUp = true;  // the host hung up (or the link failed)
}

bool LinkSessions::PollWanted(InputSpin::Clock::time_point& until) const {
  if (pollLink_ == 0) {
    return false;
  }
  until = pollUntil_;
  return true;
}

void LinkSessions::PollEnded(bool caught) {
  Link* link = links_.Find(pollLink_);
  pollLink_ = 0;
  if (link == nullptr) {
    return;
  }
  if (caught) {
    link->spin.Caught();
  } else {
    link->spin.Missed();
  }
}

void LinkSessions::Serve(Link& link) {
  for (;;) {
    const std::size_t before = link.inputUsed;
    CutFrames(link);
    links_.Flush(link);
    // Writing may have made room for frames the full queue left uncut.
    if (link.hungUp || link.inputUsed == 0 || link.inputUsed == before) {
      return;
    }
  }
}

void LinkSessions::CutFrames(Link& link) {
  std::size_t position = 0;
  // A full queue stops the cutting: the rest waits in the input buffer, so
  // a host that does not read its answers cannot make the runner hold more.
  while (!link.hungUp && link.state != link::VmState::Discarding && link.out.PendingBytes() < LinkHighWater) {
    const link::FrameCut cut = link::CutFrame(link.input.data() + position, link.inputUsed - position);
    if (cut.result == link::CutResult::NeedMore) {
      break;  // the rest of this frame is still on its way
    }
    if (cut.result == link::CutResult::TooLong) {
      Step(link, link::VmEvent::Malformed,
           "frame of " + std::to_string(cut.length) + " bytes is longer than " + std::to_string(link::MaxFrameBytes),
           nullptr);
      break;
    }
    OnFrame(link, cut.body, cut.length);
    position += cut.consumed;
  }
  // No boundary in what follows nonsense can be trusted.
  if (link.state == link::VmState::Discarding || link.hungUp) {
    position = link.inputUsed;
  }
  std::memmove(link.input.data(), link.input.data() + position, link.inputUsed - position);
  link.inputUsed -= position;
}

void LinkSessions::OnFrame(Link& link, const std::uint8_t* bytes, std::size_t count) {
  const bool attach = IsAttachRequest(bytes, count);
  if (link.state == link::VmState::AwaitingAttach) {
    if (attach) {
      Step(link, link::VmEvent::Attach, {}, nullptr);
    } else {
      Step(link, link::VmEvent::Malformed, JudgeAttachRequest(bytes, count), nullptr);
    }
    return;
  }
  // Where hosts come and go, an attach is the mark between two of them;
  // elsewhere it is just a frame that is no host message.
  if (link.policy->hostsComeAndGo && attach) {
    Step(link, link::VmEvent::Attach, {}, nullptr);
    return;
  }
  HostMessage message;
  const std::string problem = DecodeHostMessage(bytes, count, message);
  Step(link, problem.empty() ? link::VmEvent::Message : link::VmEvent::Malformed, problem, &message);
}

}  // namespace qv::runner
