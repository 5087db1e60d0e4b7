// A link's input: cut into frames, each classified as an event of the
// session table, and the table's action carried out.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Links/GuestMessage.h"
#include "LinkFrame.h"
#include "Links/LinkLoop.h"
#include "StatusTable.h"
#include "TransferWire.h"

namespace qv::runner {

void LinkLoop::OnLinkInput(Link& link) {
  if (link.state == link::VmState::HostGone) {
    return;
  }
  if (link.inputUsed == link.input.size()) {
    return;  // whole frames wait for room in the output queue
  }
  const ssize_t got = ::read(link.inFd, link.input.data() + link.inputUsed, link.input.size() - link.inputUsed);
  if (got > 0) {
    link.inputUsed += static_cast<std::size_t>(got);
    ServeInput(link);
    return;
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return;
  }
  link.hungUp = true;  // the host hung up (or the link failed)
}

void LinkLoop::ServeInput(Link& link) {
  for (;;) {
    const std::size_t before = link.inputUsed;
    CutFrames(link);
    FlushLink(link);
    // Writing may have made room for frames the full queue left uncut.
    if (link.hungUp || link.inputUsed == 0 || link.inputUsed == before) {
      return;
    }
  }
}

void LinkLoop::CutFrames(Link& link) {
  std::size_t position = 0;
  // A full queue stops the cutting: the rest waits in the input buffer, so
  // a host that does not read its answers cannot make the runner hold more.
  while (!link.hungUp && link.state != link::VmState::Discarding && link.out.PendingBytes() < LinkHighWater) {
    const link::FrameCut cut = link::CutFrame(link.input.data() + position, link.inputUsed - position);
    if (cut.result == link::CutResult::NeedMore) {
      break;  // the rest of this frame is still on its way
    }
    if (cut.result == link::CutResult::TooLong) {
      ApplyStep(link, link::VmEvent::Malformed,
                "frame of " + std::to_string(cut.length) + " bytes is longer than " +
                    std::to_string(link::MaxFrameBytes),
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

void LinkLoop::OnFrame(Link& link, const std::uint8_t* bytes, std::size_t count) {
  const bool attach = IsAttachRequest(bytes, count);
  if (link.state == link::VmState::AwaitingAttach) {
    if (attach) {
      ApplyStep(link, link::VmEvent::Attach, {}, nullptr);
    } else {
      ApplyStep(link, link::VmEvent::Malformed, JudgeAttachRequest(bytes, count), nullptr);
    }
    return;
  }
  // Where hosts come and go, an attach is the mark between two of them;
  // elsewhere it is just a frame that is no host message.
  if (link.policy->hostsComeAndGo && attach) {
    ApplyStep(link, link::VmEvent::Attach, {}, nullptr);
    return;
  }
  HostMessage message;
  const std::string problem = DecodeHostMessage(bytes, count, message);
  ApplyStep(link, problem.empty() ? link::VmEvent::Message : link::VmEvent::Malformed, problem, &message);
}

void LinkLoop::ApplyStep(Link& link, link::VmEvent event, const std::string& reason, const HostMessage* message) {
  const link::VmTransition step = link::VmStep(link.state, event);
  link.state = step.next;
  switch (step.action) {
    case link::VmAction::None:
    case link::VmAction::Ignore:
      return;
    case link::VmAction::AnswerAttach:
      AnswerAttach(link);
      return;
    case link::VmAction::EndSessionAndAnswer:
      EndSession(link);
      AnswerAttach(link);
      return;
    case link::VmAction::Serve:
      if (message != nullptr) {  // a Message event always carries one
        ServeMessage(link, *message);
      }
      return;
    case link::VmAction::Discard:
    case link::VmAction::ForgetHost:
    case link::VmAction::ForgetHostQuietly:
    case link::VmAction::GreetHost:
      Conclude(link, step.action, reason);
      return;
  }
}

// The actions that end or begin a host's session, which the link's kind
// decides: where no other host can come, the link closes instead.
void LinkLoop::Conclude(Link& link, link::VmAction action, const std::string& reason) {
  const bool returns = link.policy->hostsComeAndGo;
  switch (action) {
    case link::VmAction::Discard:
      if (!returns) {
        Diagnose("qv-guest-runner: link %llu: %s; closing it\n", link.id, reason);
        link.hungUp = true;  // closed once this event is done with it
        return;
      }
      Diagnose("qv-guest-runner: link %llu: %s; ignoring the host until it hangs up\n", link.id, reason);
      EndSession(link);
      return;
    case link::VmAction::ForgetHost:
    case link::VmAction::ForgetHostQuietly:
      if (!returns) {
        CloseLink(link);
        return;
      }
      if (action == link::VmAction::ForgetHost) {
        Diagnose("qv-guest-runner: link %llu: %s\n", link.id, "the host hung up; waiting for the next");
      }
      EndSession(link);
      link.inputUsed = 0;
      UpdateLinkInterest(link);
      return;
    case link::VmAction::GreetHost:
      Diagnose("qv-guest-runner: link %llu: %s\n", link.id, "a host connected");
      UpdateLinkInterest(link);
      return;
    default:
      return;
  }
}

void LinkLoop::EndSession(Link& link) {
  DetachRuns(link);
  link.transfers.Clear();
  link.out.Clear();
}

void LinkLoop::AnswerAttach(Link& link) {
  std::uint8_t answer[link::AttachAnswerFrameBytes];
  link::EncodeAttachAnswer(answer, status::ERROR_SUCCESS);
  // The queue writes the length word itself: it takes the status alone.
  link.out.Append(answer + link::FrameLengthBytes, link::AttachAnswerBytes, true);
}

void LinkLoop::ServeMessage(Link& link, const HostMessage& message) {
  switch (message.kind) {
    case KindPing: {
      std::uint8_t pong[FixedMessageBytes];
      ComposePong(pong, message.service, message.unit);
      link.out.Append(pong, sizeof pong, true);
      return;
    }
    case KindRun:
      if (!message.args.empty() && !message.args[0].empty() && message.args[0][0] == transfer::OperationMarker) {
        ServeOperation(link, message);
        return;
      }
      StartRun(link, message);
      return;
    case KindKill: {
      const UnitKey unit = link.UnitOf(message.unit);
      shared_.groups.KillUnit(unit);
      if (unit.owner == 0) {
        shared_.peers.Pass(message.unit);  // a peer's own units stay with it
      }
      link.transfers.AbortUnit(message.unit);
      return;
    }
    default:
      return;
  }
}

}  // namespace qv::runner
