// The guest link's framing, for every side that speaks it: the stand-in's
// hypervisor device, the guest runner and the VM relay.
//
// A frame is a 32-bit little-endian length and that many bytes. The first
// frame from the host is the 264-byte attach record; the endpoint answers it
// with one frame of four bytes, a status word (0 admits the handle). After
// that each frame carries one channel message, at most MaxFrameBytes long.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/WireFormat.h"

namespace qv::link {

inline constexpr std::size_t FrameLengthBytes = 4;
inline constexpr std::uint32_t MaxFrameBytes = MaxMessageBytes;
inline constexpr std::uint32_t AttachAnswerBytes = 4;
// The attach answer as it travels: length word, then the status word.
inline constexpr std::size_t AttachAnswerFrameBytes = FrameLengthBytes + AttachAnswerBytes;

void EncodeFrameLength(std::uint8_t* out, std::uint32_t length);

// Writes the whole attach answer frame for `status` into out.
void EncodeAttachAnswer(std::uint8_t (&out)[AttachAnswerFrameBytes], std::uint32_t status);

enum class CutResult {
  Frame,     // a whole frame lies at the start of the bytes
  NeedMore,  // its length word or its body has not all arrived
  TooLong,   // its length word exceeds the limit: the stream is unusable
};

struct FrameCut {
  CutResult result = CutResult::NeedMore;
  std::uint32_t length = 0;   // the declared body length, once the word is in
  std::size_t consumed = 0;   // bytes the whole frame takes (Frame only)
  const std::uint8_t* body = nullptr;  // (Frame only)
};

// Looks for one frame at the start of `available` received bytes. Reads
// nothing past them; a length over maxLength is TooLong as soon as its word
// is in, whatever follows.
FrameCut CutFrame(const std::uint8_t* bytes, std::size_t available, std::uint32_t maxLength = MaxFrameBytes);

}  // namespace qv::link
