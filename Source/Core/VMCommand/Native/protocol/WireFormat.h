// The wire between host and guest, as both sides see it: the 24-byte header,
// the tags, the message kinds, the offsets of the words behind the header and
// the little-endian accessors. Header only and free of the parser and the
// platform, so the guest's runner and the host's tools share it with the
// library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// Four-character codes, read from the most significant byte down.
inline constexpr std::uint32_t TagHost = 0x686F7374;     // "host"
inline constexpr std::uint32_t TagGuest = 0x67757374;    // "gust"
inline constexpr std::uint32_t TagService = 0x636D6472;  // "cmdr"

// No host message may exceed this, and one read of guest messages takes at
// most this many bytes.
inline constexpr std::uint32_t MaxMessageBytes = 8192;

enum MessageKind : std::uint32_t {
  KindPing = 1,
  KindPong = 2,
  KindRun = 3,
  KindExit = 4,
  KindOutput = 5,
  KindKill = 6,
};

// The fixed header at offset 0 of every message, mirrored exactly.
struct ChannelHeader {
  std::uint32_t tag;
  std::uint32_t zero1;
  std::uint32_t service;
  std::uint32_t unit;
  std::uint32_t payloadLength;  // bytes after the header, kind word included
  std::uint32_t zero2;
};
static_assert(sizeof(ChannelHeader) == 24, "the header is 24 bytes on the wire");

// Offsets of the words that follow the header.
inline constexpr std::uint32_t HeaderBytes = sizeof(ChannelHeader);
inline constexpr std::uint32_t OffsetTag = 0;
inline constexpr std::uint32_t OffsetService = 8;
inline constexpr std::uint32_t OffsetUnit = 12;
inline constexpr std::uint32_t OffsetPayloadLength = 16;
inline constexpr std::uint32_t OffsetKind = 24;
inline constexpr std::uint32_t OffsetRunArgc = 28;
inline constexpr std::uint32_t OffsetRunStrings = 32;
inline constexpr std::uint32_t OffsetExitCode = 28;
inline constexpr std::uint32_t OffsetOutputStream = 28;
inline constexpr std::uint32_t OffsetOutputLength = 32;
inline constexpr std::uint32_t OffsetOutputText = 36;

// Sizes of the fixed-size messages and of the smallest variable ones.
inline constexpr std::uint32_t FixedMessageBytes = 28;   // ping, pong, kill
inline constexpr std::uint32_t ExitMessageBytes = 32;
inline constexpr std::uint32_t RunMessageMinBytes = 32;  // a run with no strings
inline constexpr std::uint32_t OutputMessageMinBytes = 36;  // empty text

// The only output stream the host accepts.
inline constexpr std::uint32_t OutputStreamCombined = 1;

// Little-endian word access at any byte offset, whatever the host's order and
// alignment. Callers prove offset + 4 lies within the bytes first.
inline std::uint32_t LoadWord(const std::uint8_t* bytes, std::uint32_t offset) {
  const std::uint8_t* p = bytes + offset;
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void StoreWord(std::uint8_t* bytes, std::uint32_t offset, std::uint32_t value) {
  std::uint8_t* p = bytes + offset;
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
  p[2] = static_cast<std::uint8_t>(value >> 16);
  p[3] = static_cast<std::uint8_t>(value >> 24);
}

// The size of a whole message from its header: payload length + 24. The sum
// is formed in 64 bits so a hostile length cannot wrap to a small value.
// Callers prove the header lies within the bytes first.
inline std::uint64_t MessageSize(const std::uint8_t* message) {
  return static_cast<std::uint64_t>(LoadWord(message, OffsetPayloadLength)) + HeaderBytes;
}

}  // namespace qv
