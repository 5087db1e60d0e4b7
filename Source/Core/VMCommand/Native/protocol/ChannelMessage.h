// The one message format spoken between host and guest: a 24-byte header,
// then a payload whose first word is the message kind. Every word on the wire
// is 32-bit little-endian; tags are numbers, never strings.
//
// This header knows bytes and nothing of the platform. It also declares the
// status numbers the library produces itself, in the platform's system error
// numbering, so the parser and composers can report without the platform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// Result of every operation: 0 is success, anything else a system error number.
using StatusCode = std::uint32_t;

// The statuses the library produces itself. They carry the platform's names
// and values; a translation unit that also includes the platform header must
// include this one first, since the platform defines the same names as macros.
inline constexpr StatusCode ERROR_SUCCESS = 0;
inline constexpr StatusCode ERROR_INVALID_FUNCTION = 1;
inline constexpr StatusCode ERROR_INVALID_DATA = 13;
inline constexpr StatusCode ERROR_OUTOFMEMORY = 14;
inline constexpr StatusCode ERROR_INVALID_PARAMETER = 87;
inline constexpr StatusCode ERROR_BUFFER_OVERFLOW = 111;
inline constexpr StatusCode ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr StatusCode WAIT_TIMEOUT = 258;
inline constexpr StatusCode ERROR_IO_PENDING = 997;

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

// A fixed host message (ping or kill): 28 bytes, header then kind.
struct FixedMessage {
  std::uint8_t bytes[FixedMessageBytes];
};

// Writes the header of a host message: tag, service, unit and payload length.
void ComposeHostHeader(std::uint8_t* message, std::uint32_t unitId, std::uint32_t payloadLength);

// Composes the 28-byte ping or kill for unitId; they differ only in the kind.
FixedMessage ComposeFixedMessage(MessageKind kind, std::uint32_t unitId);

// The size of a whole message from its header: payload length + 24. The sum
// is formed in 64 bits so a hostile length cannot wrap to a small value.
std::uint64_t MessageSize(const std::uint8_t* message);

// Judges a ping's answer: exactly 28 bytes whose kind word is KindPong. The
// header, its tag included, is not examined. Returns 0 or ERROR_INVALID_DATA.
StatusCode JudgePingAnswer(const std::uint8_t* answer, std::uint32_t bytesRead);

}  // namespace qv
