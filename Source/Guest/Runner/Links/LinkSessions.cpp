// A link's session: the table's action for each of its host's frames, the
// ends and returns of its hosts, and the messages a host sends.
#include "Links/LinkSessions.h"

#include <poll.h>
#include <unistd.h>

#include "Base/Diagnostics.h"
#include "Links/LinkAnswers.h"
#include "Links/LinkOperations.h"
#include "TransferWire.h"

namespace qv::runner {
namespace {

bool IsHungUp(const Link& link) { return link.hungUp; }
bool IsWithoutHost(const Link& link) { return link.state == link::VmState::HostGone; }

}  // namespace

LinkSessions::LinkSessions(RunnerShared& shared, LinkSet& links, RunSet& runs)
    : shared_(shared), links_(links), runs_(runs) {}

bool LinkSessions::AssignRunCredentials(Link& link) const {
  if (!shared_.runsAsPeers) {
    return true;
  }
  RunCredentials peer;
  if (PeerCredentials(link.inFd, peer) < 0) {
    return false;
  }
  if (peer.uid != 0 && peer.uid != ::geteuid()) {
    link.runAs = peer;
  }
  return true;
}

void LinkSessions::SettleHungUp() {
  for (std::uint64_t id : links_.Pick(IsHungUp)) {
    Link& link = *links_.Find(id);
    link.hungUp = false;
    Step(link, link::VmEvent::HungUp, {}, nullptr);
  }
}

bool LinkSessions::AnyHostGone() const { return links_.Any(IsWithoutHost); }

void LinkSessions::WatchForHosts() {
  for (std::uint64_t id : links_.Pick(IsWithoutHost)) {
    Link& link = *links_.Find(id);
    pollfd probe{link.inFd, POLLIN, 0};
    if (::poll(&probe, 1, 0) >= 0 && (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
      Step(link, link::VmEvent::HostSeen, {}, nullptr);
    }
  }
}

void LinkSessions::Step(Link& link, link::VmEvent event, const std::string& reason, const HostMessage* message) {
  const link::VmTransition step = link::VmStep(link.state, event);
  link.state = step.next;
  switch (step.action) {
    case link::VmAction::None:
    case link::VmAction::Ignore:
      return;
    case link::VmAction::AnswerAttach:
      QueueAttachAnswer(link.out);
      return;
    case link::VmAction::EndSessionAndAnswer:
      EndSession(link);
      QueueAttachAnswer(link.out);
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
void LinkSessions::Conclude(Link& link, link::VmAction action, const std::string& reason) {
  const bool returns = link.policy->hostsComeAndGo;
  switch (action) {
    case link::VmAction::Discard:
      if (!returns) {
        Diagnose("qv-guest-runner: link %llu: %s; closing it\n", link.id, reason);
        // What came whole before the nonsense is answered, as far as the
        // host takes it now, whether or not one read brought both.
        links_.Flush(link);
        link.hungUp = true;  // closed once this event is done with it
        return;
      }
      Diagnose("qv-guest-runner: link %llu: %s; ignoring the host until it hangs up\n", link.id, reason);
      EndSession(link);
      return;
    case link::VmAction::ForgetHost:
    case link::VmAction::ForgetHostQuietly:
      if (!returns) {
        links_.Close(link);
        return;
      }
      if (action == link::VmAction::ForgetHost) {
        Diagnose("qv-guest-runner: link %llu: %s\n", link.id, "the host hung up; waiting for the next");
      }
      EndSession(link);
      link.inputUsed = 0;
      links_.UpdateInterest(link);
      return;
    case link::VmAction::GreetHost:
      Diagnose("qv-guest-runner: link %llu: %s\n", link.id, "a host connected");
      links_.UpdateInterest(link);
      return;
    default:
      return;
  }
}

void LinkSessions::EndSession(Link& link) {
  runs_.DetachLink(link.id);
  link.transfers.Clear();
  link.out.Clear();
}

void LinkSessions::ServeMessage(Link& link, const HostMessage& message) {
  switch (message.kind) {
    case KindPing:
      QueuePong(link.out, message);
      return;
    case KindRun:
      if (!message.args.empty() && !message.args[0].empty() && message.args[0][0] == transfer::OperationMarker) {
        ServeOperation(link, runs_, message);
        return;
      }
      StartRun(link, runs_, message.unit, message.args, {});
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
