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

#include "protocol/WireFormat.h"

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

// A fixed host message (ping or kill): 28 bytes, header then kind.
struct FixedMessage {
  std::uint8_t bytes[FixedMessageBytes];
};

// Writes the header of a host message: tag, service, unit and payload length.
void ComposeHostHeader(std::uint8_t* message, std::uint32_t unitId, std::uint32_t payloadLength);

// Composes the 28-byte ping or kill for unitId; they differ only in the kind.
FixedMessage ComposeFixedMessage(MessageKind kind, std::uint32_t unitId);

// Judges a ping's answer: exactly 28 bytes whose kind word is KindPong. The
// header, its tag included, is not examined. Returns 0 or ERROR_INVALID_DATA.
StatusCode JudgePingAnswer(const std::uint8_t* answer, std::uint32_t bytesRead);

}  // namespace qv
