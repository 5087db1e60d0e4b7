// Finding where a fresh connection to a VM's port starts to carry whole
// frames of the runner's, after a session whose host held the port's socket.
//
// Such a session ends with the port's socket shut down (which ends every
// copy the host made of it) and a new connection to QEMU. What arrives on
// it first is not to be trusted to start at a frame: QEMU keeps what the old
// connection did not take, from wherever its write stopped, and the ended
// session's commands chose those bytes. So the relay writes an attach of its
// own (it ends the old session in the runner, whatever the runner saw of
// the hang-up) and then pings under units drawn at random, and drops every
// byte up to and including the runner's answers to those pings: bytes that
// the ended session could not have written, since nobody outside the relay
// knew the units. From there on the stream is the runner's, frame by frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "StreamBuffers.h"

namespace qvvm {

// The unit of the relay's own attach, which ends a session: none.
inline constexpr std::uint32_t ResetUnit = 0;

class PortSync {
 public:
  // Draws new units and appends the attach and the pings to `out`.
  void Begin(std::uint32_t target, Bytes& out);
  // Drops from `in` what precedes the answers' end and returns true once
  // they have arrived (they are dropped too); false while they are awaited,
  // keeping only a tail short enough to hold a part of them.
  bool Seek(Bytes& in) const;

 private:
  static constexpr std::size_t Pings = 2;
  std::uint32_t units_[Pings] = {};
};

}  // namespace qvvm
