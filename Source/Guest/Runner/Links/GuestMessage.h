// Composes the runner's own messages (pong, exit, output header), tagged as
// coming from the guest. Callers provide the bytes; nothing is allocated.
#pragma once

#include <cstdint>

#include "protocol/WireFormat.h"

namespace qv::runner {

// Text bytes one output message may carry so that it fills at most one read.
inline constexpr std::uint32_t MaxOutputText = MaxMessageBytes - OutputMessageMinBytes;

// The 28-byte answer to a ping, echoing the ping's service and unit words.
void ComposePong(std::uint8_t* message, std::uint32_t service, std::uint32_t unit);

// The 32-byte end of a run.
void ComposeExit(std::uint8_t* message, std::uint32_t unit, std::uint32_t exitCode);

// The 36 bytes that precede textLength bytes of output on stream 1.
void ComposeOutputHeader(std::uint8_t* message, std::uint32_t unit, std::uint32_t textLength);

}  // namespace qv::runner
