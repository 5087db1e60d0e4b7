// The session protocol of a VM's serial port, written down once for the
// guest runner (which drives its device links by this table) and the VM
// relay (which keeps to it from the host's side).
//
// A virtio-serial port outlives its hosts: one host after another connects
// through the relay to the same byte stream, and the runner cannot tell
// them apart by the stream itself. So the attach request is the boundary:
// an attach while a host is attached means "the last host's session ended"
// (its commands are killed, its queued output dropped) and is answered like
// a first one. Nonsense from a host ends its session too, but the port is
// not closed: what follows is dropped until that host hangs up, since no
// frame boundary in it can be trusted. When the port reports a hang-up, no
// host is connected; the runner stops reading and looks now and then for
// the next.
//
//   state           event       next            action
//   AwaitingAttach  Attach      Attached        AnswerAttach
//   AwaitingAttach  Message     Discarding      Discard      (a host must attach first)
//   AwaitingAttach  Malformed   Discarding      Discard
//   AwaitingAttach  HungUp      HostGone        ForgetHostQuietly
//   Attached        Attach      Attached        EndSessionAndAnswer
//   Attached        Message     Attached        Serve
//   Attached        Malformed   Discarding      Discard
//   Attached        HungUp      HostGone        ForgetHost
//   Discarding      Attach      Discarding      Ignore
//   Discarding      Message     Discarding      Ignore
//   Discarding      Malformed   Discarding      Ignore
//   Discarding      HungUp      HostGone        ForgetHost
//   HostGone        HostSeen    AwaitingAttach  GreetHost
//
// A pair not listed leaves the state as it is and does nothing (HostSeen
// while a host is there; input while none is, which is never read).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::link {

enum class VmState : std::uint8_t {
  AwaitingAttach,  // the next frame must be the attach request
  Attached,        // one host message per frame
  Discarding,      // input dropped until the host hangs up
  HostGone,        // no host connected; watching for the next
};

enum class VmEvent : std::uint8_t {
  Attach,     // a well-formed attach request for the command service
  Message,    // a well-formed host message
  Malformed,  // a frame that is neither, or a length over the limit
  HungUp,     // the port reported the host's end (or failed)
  HostSeen,   // the port no longer reports a hang-up
};

enum class VmAction : std::uint8_t {
  None,
  AnswerAttach,
  EndSessionAndAnswer,  // kill the last host's commands, drop its output, answer
  Serve,                // act on the message
  Discard,              // end the session and drop input until the hang-up
  Ignore,
  ForgetHost,           // end the session, say so on the console, stop reading
  ForgetHostQuietly,    // the same, for a host that never attached
  GreetHost,            // say a host connected and read again
};

struct VmTransition {
  VmState state;
  VmEvent event;
  VmState next;
  VmAction action;
};

inline constexpr VmTransition VmSessionTable[] = {
    {VmState::AwaitingAttach, VmEvent::Attach, VmState::Attached, VmAction::AnswerAttach},
    {VmState::AwaitingAttach, VmEvent::Message, VmState::Discarding, VmAction::Discard},
    {VmState::AwaitingAttach, VmEvent::Malformed, VmState::Discarding, VmAction::Discard},
    {VmState::AwaitingAttach, VmEvent::HungUp, VmState::HostGone, VmAction::ForgetHostQuietly},
    {VmState::Attached, VmEvent::Attach, VmState::Attached, VmAction::EndSessionAndAnswer},
    {VmState::Attached, VmEvent::Message, VmState::Attached, VmAction::Serve},
    {VmState::Attached, VmEvent::Malformed, VmState::Discarding, VmAction::Discard},
    {VmState::Attached, VmEvent::HungUp, VmState::HostGone, VmAction::ForgetHost},
    {VmState::Discarding, VmEvent::Attach, VmState::Discarding, VmAction::Ignore},
    {VmState::Discarding, VmEvent::Message, VmState::Discarding, VmAction::Ignore},
    {VmState::Discarding, VmEvent::Malformed, VmState::Discarding, VmAction::Ignore},
    {VmState::Discarding, VmEvent::HungUp, VmState::HostGone, VmAction::ForgetHost},
    {VmState::HostGone, VmEvent::HostSeen, VmState::AwaitingAttach, VmAction::GreetHost},
};

// The row for (state, event), or one that changes nothing.
constexpr VmTransition VmStep(VmState state, VmEvent event) {
  for (const VmTransition& row : VmSessionTable) {
    if (row.state == state && row.event == event) {
      return row;
    }
  }
  return {state, event, state, VmAction::None};
}

static_assert(VmStep(VmState::Attached, VmEvent::Attach).action == VmAction::EndSessionAndAnswer,
              "an attach mid-stream ends the last host's session");
static_assert(VmStep(VmState::HostGone, VmEvent::Message).action == VmAction::None,
              "nothing is read while no host is connected");

}  // namespace qv::link
