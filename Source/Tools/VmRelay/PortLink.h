// One virtio-serial port of the VM as the relay holds it: the connection to
// QEMU's socket for the port, kept across the sessions the relay carries,
// and the one host whose session the port carries at a time.
//
// Its life is the relay's table of Source/Link/VmSession.h (PortState,
// PortEvent, PortAction): the port's state, its connection, its host and
// what it owes are one record, moved only by that table. In short: when a
// carried host goes, the relay writes an attach of its own, which the
// guest's runner takes as the end of that host's session, and drops what
// the port sends up to that attach's answer; a host that asked for it
// (Source/Link/StreamHandOver.h) gets the port's socket itself with its
// attach's answer, and its session ends with that socket shut down, which
// ends every copy the host made of it, and a fresh connection, used only
// once it is known where the runner's frames start on it (PortSync.h).
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>

#include "PortSync.h"
#include "StreamBuffers.h"
#include "UniqueFd.h"
#include "VmSession.h"

namespace qvvm {

// One connection of the hypervisor device.
struct Host {
  qv::UniqueFd fd;
  Bytes in;   // read, not yet whole frames
  Bytes out;  // to write
  double since = 0;
  bool forwarded = false;      // some frame of it went to the guest
  std::uint32_t awaiting = 0;  // its attaches the guest has not answered yet
  bool wantsStream = false;    // its attach asked for the port's socket
  bool closed = false;         // end of stream or error
};

// A port's session: what each state of the relay's table holds.
struct PortSession {
  qv::link::PortState state = qv::link::PortState::Unopened;
  qv::UniqueFd fd;  // QEMU's socket for the port, but while Unopened or Closed
  Bytes in;         // read from the port, not yet whole frames
  Bytes out;        // to write to the port
  std::unique_ptr<Host> host;     // while Carrying or HandedOver
  std::uint32_t answersOwed = 0;  // while Resetting: to ended sessions
  // Closed: when to connect again; Syncing, Resetting: when to give up on
  // the guest's answer; otherwise 0.
  double deadline = 0;
  PortSync sync;  // the units of a fresh connection's pings
};

class PortLink {
 public:
  PortLink(std::string path, std::uint32_t index, std::uint32_t target)
      : path_(std::move(path)), index_(index), target_(target) {}

  // Connects to QEMU's socket for the port; false (said on stderr) if not.
  // Every connection but the first is synchronised before it is used.
  bool Connect(double now);
  // The stream is lost: the attached host's link breaks, and the port is
  // connected afresh once the guest has had time to see the hang-up.
  void Drop(const char* why, double now);

  bool Connected() const { return session_.fd.Valid(); }
  bool Held() const {
    return session_.state == qv::link::PortState::Carrying || session_.state == qv::link::PortState::HandedOver;
  }
  bool Free() const { return session_.state == qv::link::PortState::Free; }

  // Makes `host` the free port's host and forwards what it has sent so far.
  void Take(std::unique_ptr<Host> host, double now);

  // What to poll for on the port and on its host (fd -1: nothing).
  void PollFor(pollfd& port, pollfd& host) const;
  Host* AttachedHost() const { return session_.host.get(); }

  // Reads the guest's frames and hands them on; false when QEMU closed the
  // port's socket, which it does only when the VM ends.
  bool ReadGuest(double now);
  // Moves the host's whole frames to the port, writes both ways and ends the
  // host's session if it went.
  void Pump(double now);
  // Acts on the port's deadline; false when the port cannot be had again.
  bool OnTimers(double now);
  // The port's deadline, 0 for none.
  double NextDeadline() const { return session_.deadline; }

 private:
  // The one way the session's state moves: the table's row, then its action.
  void Step(qv::link::PortEvent event, double now, const char* why = nullptr);
  void OnGuestFrame(const std::uint8_t* frame, std::size_t size, double now);
  // Shuts the port's socket down and connects afresh after `settle` seconds.
  void Disconnect(double now, double settle);
  void FlushBoth(double now);

  std::string path_;
  std::uint32_t index_;
  std::uint32_t target_;
  PortSession session_;
};

}  // namespace qvvm
