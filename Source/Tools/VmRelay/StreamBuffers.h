// Byte queues between the relay's non-blocking sockets, and the guest link's
// frames cut out of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "LinkFrame.h"

namespace qvvm {

using Bytes = std::vector<std::uint8_t>;

// Bytes held for one side past which the relay stops reading the other side,
// so a slow reader slows its writer instead of growing the relay.
inline constexpr std::size_t HighWater = std::size_t{1} << 20;

// Reads what is there, up to HighWater held; sets closed on end of stream or
// error.
void ReadAvailable(int fd, Bytes& into, bool& closed);

// Writes what the socket takes now; false on error.
bool Flush(int fd, Bytes& out);

// Hands each whole frame at the front of `in` (length word included) to
// onFrame and removes it; false when a frame declares more than the link
// allows, after which the stream cannot be followed.
template <typename OnFrame>
bool TakeFrames(Bytes& in, OnFrame onFrame) {
  std::size_t position = 0;
  bool valid = true;
  for (;;) {
    const qv::link::FrameCut cut = qv::link::CutFrame(in.data() + position, in.size() - position);
    if (cut.result != qv::link::CutResult::Frame) {
      valid = cut.result != qv::link::CutResult::TooLong;
      break;
    }
    onFrame(in.data() + position, cut.consumed);
    position += cut.consumed;
  }
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(position));
  return valid;
}

}  // namespace qvvm
