// Takes apart one read of guest messages while a command runs.
//
// Everything here is hostile input: every length is checked against the bytes
// actually received before a field behind it is read, in 64-bit arithmetic so
// nothing wraps. Messages take effect strictly in order; a failure stops the
// walk at the failing message and leaves earlier effects in place.
//
// Statuses, for the first message that fails:
//   122 ERROR_INSUFFICIENT_BUFFER  fewer than 24 bytes left for a header, or a
//                                  declared size beyond the bytes left
//   13  ERROR_INVALID_DATA         tag other than TagGuest; or a declared size
//                                  too small for the words read from it (under
//                                  28, an exit under 32, an output under 36, or
//                                  an output whose text runs past its message)
//   1   ERROR_INVALID_FUNCTION     kind other than exit or output
//   14  ERROR_OUTOFMEMORY          no memory for the text copy
//   87  ERROR_INVALID_PARAMETER    output on a stream other than 1
//
// A null onOutput drops each text: the copy is still made and the stream still
// judged, so the statuses are those of a present callback, but nothing is
// called and the message counts as delivered (0).
#pragma once

#include <cstdint>

#include "exports/VMCommand.h"
#include "protocol/ChannelMessage.h"

namespace qv {

// The per-run record shared by the run operation and the parser.
struct RunContext {
  OutputCallback onOutput;
  std::uint32_t reserved;  // the caller's value, never read
  std::uint32_t exitCode;
  std::uint32_t finished;  // 0 until an exit message sets it to 1
};

// Walks a whole read. Returns 0 when every message was consumed (or the read
// was empty), else the status of the first message that failed.
StatusCode ProcessGuestMessages(const std::uint8_t* bytes, std::uint32_t count, RunContext& context);

// Parses the message at `offset` and, on success, advances `offset` past it.
StatusCode ParseGuestMessage(std::uint32_t count, std::uint32_t& offset, const std::uint8_t* bytes,
                             RunContext& context);

// Copies one output message's text, terminates it and hands it to onOutput.
// `message` points at the message's first byte and `messageBytes` is its
// declared size, already proven to lie within the read and to be at least 36.
StatusCode DeliverOutput(const std::uint8_t* message, std::uint32_t messageBytes, RunContext& context);

}  // namespace qv
