// The session protocol of a VM's serial port, written down once for the
// guest runner (which drives its device links by the first table) and the
// VM relay (which drives each port by the second, the host's side).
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
#include <initializer_list>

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

// A row of either table: in `state`, `event` leads to `next` and `action`.
template <typename State, typename Event, typename Action>
struct Transition {
  State state;
  Event event;
  State next;
  Action action;
};

using VmTransition = Transition<VmState, VmEvent, VmAction>;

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

// The row of `table` for (state, event), or one that changes nothing and
// does `none`: the lookup of both tables.
template <typename Row, std::size_t N, typename State, typename Event, typename Action>
constexpr Row FindRow(const Row (&table)[N], State state, Event event, Action none) {
  for (const Row& row : table) {
    if (row.state == state && row.event == event) {
      return row;
    }
  }
  return {state, event, state, none};
}

constexpr VmTransition VmStep(VmState state, VmEvent event) {
  return FindRow(VmSessionTable, state, event, VmAction::None);
}

// Whether no (state, event) pair has two rows, for either table.
template <typename Row, std::size_t N>
constexpr bool EachPairOnce(const Row (&table)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (table[i].state == table[j].state && table[i].event == table[j].event) {
        return false;
      }
    }
  }
  return true;
}

static_assert(EachPairOnce(VmSessionTable), "one row per state and event");
static_assert(VmStep(VmState::Attached, VmEvent::Attach).action == VmAction::EndSessionAndAnswer,
              "an attach mid-stream ends the last host's session");
static_assert(VmStep(VmState::AwaitingAttach, VmEvent::Attach).action == VmAction::AnswerAttach,
              "the first attach on a stream is answered");
static_assert(VmStep(VmState::HostGone, VmEvent::Message).action == VmAction::None,
              "nothing is read while no host is connected");

// The same protocol from the relay's side: one port as the relay holds it,
// through QEMU's socket for it, while host after host attaches. The port's
// stream never shows a host leaving, so the relay ends a session with an
// attach of its own (the runner's Attached/Attach row) and gives the port
// to the next host only once every answer owed to ended sessions came. A
// session whose host was handed the port's socket (StreamHandOver.h) ends
// with that socket shut down, which ends every copy the host made of it,
// and the port is connected afresh: the runner meets a fresh stream
// (HungUp, then AwaitingAttach), and the relay uses it only once answers
// to pings under units it drew show where the runner's frames start.
//
//   state       event            next        action
//   Unopened    Connected        Free        Ready       (the VM's first stream: nothing came before)
//   Closed      Connected        Syncing     Sync
//   Syncing     Synced           Free        Ready
//   Syncing     Overdue          Closed      Reconnect
//   Syncing     Lost             Closed      Reconnect
//   Free        HostCame         Carrying    Forward
//   Free        Lost             Closed      Reconnect
//   Carrying    StreamPassed     HandedOver  None
//   Carrying    HostLeft         Resetting   SendReset
//   Carrying    HostLeftUnheard  Free        ForgetHost  (it sent the port nothing)
//   Carrying    Lost             Closed      Reconnect
//   HandedOver  HostLeft         Closed      ShutDown
//   HandedOver  Lost             Closed      Reconnect
//   Resetting   AnswerOwed       Resetting   DropAnswer
//   Resetting   LastAnswerOwed   Free        Ready
//   Resetting   Overdue          Closed      Reconnect
//   Resetting   Lost             Closed      Reconnect
//
// A pair not listed leaves the state as it is and does nothing (a loss
// while closed; output with no host, which is dropped as it is read).

enum class PortState : std::uint8_t {
  Unopened,    // not connected yet
  Closed,      // no connection; the next is made once the guest saw the hang-up
  Syncing,     // a fresh connection: dropping what precedes the relay's answers
  Free,        // connected, no host, nothing owed
  Carrying,    // one host's frames carried both ways
  HandedOver,  // the host holds the port's socket; nothing to carry
  Resetting,   // its host left; awaiting the answers owed to ended sessions
};

enum class PortEvent : std::uint8_t {
  Connected,        // a connection to QEMU's socket was made
  Synced,           // the answers to the relay's pings arrived
  HostCame,         // the relay gave the port a host
  StreamPassed,     // the host's attach answer went with the port's socket
  HostLeft,         // the host's connection ended, after it sent the port frames
  HostLeftUnheard,  // the same before it sent any
  AnswerOwed,       // an attach answer owed to an ended session; more owed
  LastAnswerOwed,   // the last of them
  Overdue,          // the guest did not answer in time
  Lost,             // the stream is lost (read, write, or the runner restarted)
};

enum class PortAction : std::uint8_t {
  None,
  Ready,       // nothing owed, no deadline: the port takes the next host
  Sync,        // write the relay's attach and pings; their answers are awaited
  Forward,     // forward what the host sent so far
  SendReset,   // owe the host's unanswered attaches and one of the relay's own
  ForgetHost,  // let the host go; the runner never heard of it
  DropAnswer,  // one owed answer fewer
  ShutDown,    // shut the socket down (every copy ends) and connect soon
  Reconnect,   // the same, said on stderr, after the guest had time to notice
};

using PortTransition = Transition<PortState, PortEvent, PortAction>;

inline constexpr PortTransition PortSessionTable[] = {
    {PortState::Unopened, PortEvent::Connected, PortState::Free, PortAction::Ready},
    {PortState::Closed, PortEvent::Connected, PortState::Syncing, PortAction::Sync},
    {PortState::Syncing, PortEvent::Synced, PortState::Free, PortAction::Ready},
    {PortState::Syncing, PortEvent::Overdue, PortState::Closed, PortAction::Reconnect},
    {PortState::Syncing, PortEvent::Lost, PortState::Closed, PortAction::Reconnect},
    {PortState::Free, PortEvent::HostCame, PortState::Carrying, PortAction::Forward},
    {PortState::Free, PortEvent::Lost, PortState::Closed, PortAction::Reconnect},
    {PortState::Carrying, PortEvent::StreamPassed, PortState::HandedOver, PortAction::None},
    {PortState::Carrying, PortEvent::HostLeft, PortState::Resetting, PortAction::SendReset},
    {PortState::Carrying, PortEvent::HostLeftUnheard, PortState::Free, PortAction::ForgetHost},
    {PortState::Carrying, PortEvent::Lost, PortState::Closed, PortAction::Reconnect},
    {PortState::HandedOver, PortEvent::HostLeft, PortState::Closed, PortAction::ShutDown},
    {PortState::HandedOver, PortEvent::Lost, PortState::Closed, PortAction::Reconnect},
    {PortState::Resetting, PortEvent::AnswerOwed, PortState::Resetting, PortAction::DropAnswer},
    {PortState::Resetting, PortEvent::LastAnswerOwed, PortState::Free, PortAction::Ready},
    {PortState::Resetting, PortEvent::Overdue, PortState::Closed, PortAction::Reconnect},
    {PortState::Resetting, PortEvent::Lost, PortState::Closed, PortAction::Reconnect},
};

constexpr PortTransition PortStep(PortState state, PortEvent event) {
  return FindRow(PortSessionTable, state, event, PortAction::None);
}

// Whether every row that leaves `from` goes to `to`.
constexpr bool OnlyWayOut(PortState from, PortState to) {
  for (const PortTransition& row : PortSessionTable) {
    if (row.state == from && row.next != from && row.next != to) {
      return false;
    }
  }
  return true;
}

// Whether every row of `event` starts at `state`.
constexpr bool OnlyFrom(PortEvent event, PortState state) {
  for (const PortTransition& row : PortSessionTable) {
    if (row.event == event && row.state != state) {
      return false;
    }
  }
  return true;
}

// Whether a lost stream closes the port in every state that has one.
constexpr bool LossAlwaysCloses() {
  for (const PortState state : {PortState::Syncing, PortState::Free, PortState::Carrying, PortState::HandedOver,
                                PortState::Resetting}) {
    if (PortStep(state, PortEvent::Lost).next != PortState::Closed) {
      return false;
    }
  }
  return true;
}

static_assert(EachPairOnce(PortSessionTable), "one row per state and event");
static_assert(OnlyWayOut(PortState::HandedOver, PortState::Closed),
              "a socket handed to a host is never carried again: it is shut down");
static_assert(OnlyFrom(PortEvent::HostCame, PortState::Free), "only a free port takes a host");
static_assert(PortStep(PortState::Closed, PortEvent::Connected).next == PortState::Syncing &&
                  OnlyFrom(PortEvent::Synced, PortState::Syncing),
              "a fresh connection is used only once it is synchronised");
static_assert(LossAlwaysCloses(), "a lost stream is never used again");
static_assert(PortStep(PortState::Carrying, PortEvent::HostLeft).action == PortAction::SendReset &&
                  VmStep(VmState::Attached, VmEvent::Attach).action == VmAction::EndSessionAndAnswer,
              "a carried session ends with the relay's attach, which ends it in the runner and is answered");

}  // namespace qv::link
