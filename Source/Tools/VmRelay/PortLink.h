// One virtio-serial port of the VM as the relay holds it: the connection to
// QEMU's socket for the port, kept across the sessions the relay carries,
// and the one host whose session the port carries at a time.
//
// The port's stream never shows a host coming or going: when the attached
// host goes, the relay writes an attach of its own, which the guest's runner
// takes as the end of that host's session (Source/Link/VmSession.h), and
// everything the port sends up to that attach's answer is dropped. Until then
// the port is Resetting and takes no host.
//
// A host that asks for it (Source/Link/StreamHandOver.h) gets the port's
// socket itself with its attach's answer, and the relay steps out of the
// session's way: it reads neither the port nor the host until the host's
// connection ends. Then, or should the stream be lost meanwhile, the relay
// shuts the socket down, which ends every copy the host made of it, and
// connects to the port afresh: no byte of a later session can reach what
// the host kept, and what it kept cannot hold the port. A fresh connection
// is used only once it is known where the runner's frames start on it
// (PortSync.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "PortSync.h"
#include "StreamBuffers.h"
#include "UniqueFd.h"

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
  bool direct = false;         // it has the port's socket: nothing to carry
  bool closed = false;         // end of stream or error
  short revents = 0;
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

  bool Connected() const { return fd_.Valid(); }
  bool Held() const { return host_ != nullptr; }
  bool Resetting() const { return answersToDrop_ > 0 || syncing_ || reconnectAt_ > 0 || !fd_.Valid(); }
  bool Free() const { return !Held() && !Resetting(); }
  std::uint32_t Index() const { return index_; }

  // Makes `host` the port's host and forwards what it has sent so far.
  void Take(std::unique_ptr<Host> host);

  // What to poll for on the port and on its host (fd -1: nothing).
  int PortFd() const { return fd_.Get(); }
  short PortEvents() const;
  int HostFd() const { return host_ ? host_->fd.Get() : -1; }
  short HostEvents() const;
  Host* AttachedHost() const { return host_.get(); }

  // Reads the guest's frames and hands them on; false when QEMU closed the
  // port's socket, which it does only when the VM ends.
  bool ReadGuest(double now);
  // Moves the host's whole frames to the port, writes both ways and ends the
  // host's session if it went.
  void Pump(double now);
  // Acts on the port's deadlines; false when the port cannot be had again.
  bool OnTimers(double now);
  // The earliest deadline of the port, 0 for none.
  double NextDeadline() const;

 private:
  void OnGuestFrame(const std::uint8_t* frame, std::size_t size);
  // Passes the port's socket with the host's attach answer; false when it
  // must be forwarded instead.
  bool HandOver(const std::uint8_t* frame, std::size_t size);
  bool HandedOver() const { return host_ && host_->direct; }
  void ForwardHostFrames();
  void EndHostSession(double now);
  // Shuts the port's socket down and connects afresh after `settle` seconds.
  void Disconnect(double now, double settle);
  void FlushBoth(double now);

  std::string path_;
  std::uint32_t index_;
  std::uint32_t target_;
  qv::UniqueFd fd_;
  Bytes in_;
  Bytes out_;
  std::unique_ptr<Host> host_;
  std::uint32_t answersToDrop_ = 0;  // attach answers owed to ended sessions
  double resetDeadline_ = 0;  // for the reset's answer, or the sync's
  double reconnectAt_ = 0;
  PortSync sync_;
  bool syncing_ = false;  // dropping what the fresh connection brings first
  bool connectedOnce_ = false;
};

}  // namespace qvvm
