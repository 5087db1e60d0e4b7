// Composes the run request: header, KindRun, the argument count and the
// argument strings, each with its NUL, in one zero-filled block of exactly
// MaxMessageBytes bytes.
#pragma once

#include <cstdint>

#include "protocol/ChannelMessage.h"

namespace qv {

// On success returns 0 with the block (release it with HeapBlockRelease) and
// the request's total size. Otherwise returns, with no block left behind:
//   111 ERROR_BUFFER_OVERFLOW    the request would exceed 8192 bytes
//   14  ERROR_OUTOFMEMORY        no memory for the block
//   87  ERROR_INVALID_PARAMETER  argv null with argc > 0, or a null entry
//                                among the entries read
// Entries are read in order and strings measured only as far as the limit
// allows: an overlong string is refused without being read to its end, and a
// huge argc without reading argv past the entry that no longer fits (a null
// entry beyond that point is never seen, so the status is 111). When argc is 0 or negative no string
// is read and the count still carries the caller's value.
StatusCode BuildRunRequest(std::uint32_t unitId, std::int32_t argc, const char* const* argv,
                           std::uint8_t** block, std::uint32_t* total);

}  // namespace qv
