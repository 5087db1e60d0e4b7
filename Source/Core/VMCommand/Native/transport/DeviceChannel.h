// The library's only contact with the operating system: opening and
// attaching the hypervisor's device, and writing and reading messages on it
// with overlapped I/O. Every operation makes its own completion record and
// event and closes them before it returns, so operations on one handle from
// different threads never share state; the channel takes no lock.
#pragma once

#include <cstdint>

#include "protocol/ChannelMessage.h"

namespace qv {

// The platform handle of an opened and attached device.
using ChannelHandle = void*;

// No answer to a ping after this long counts as no answer.
inline constexpr std::uint32_t PingAnswerMilliseconds = 1000;

// Opens "\\.\Nimbrovane-QV-Hypervisor" for overlapped I/O and attaches it.
// Returns null with the reason in the platform's last-error value; a handle
// whose attach was refused is closed without changing that value.
ChannelHandle OpenAttachedChannel(std::uint32_t attachTarget, std::uint32_t unitId);

// Writes one whole host message (header payload length + 24 bytes) in one
// write, waiting without a limit if the write pends.
StatusCode ChannelSend(ChannelHandle channel, const std::uint8_t* message);

// Reads one batch of guest messages into the zero-filled buffer, waiting
// without a limit. A read of 0 bytes is a success.
StatusCode ChannelReceive(ChannelHandle channel, std::uint8_t (&buffer)[MaxMessageBytes], std::uint32_t* bytesRead);

// Reads up to `size` bytes, waiting at most `milliseconds`: WAIT_TIMEOUT when
// nothing came in time. A read that timed out is retired before returning:
// it is cancelled and its completion awaited, so no read of ours stays
// outstanding to take the guest's next message. When the read turns out to
// have completed with data just as the time ran out, that data is kept and
// the call succeeds rather than throwing the guest's answer away.
StatusCode ChannelReceiveTimed(ChannelHandle channel, std::uint8_t* buffer, std::uint32_t size,
                               std::uint32_t milliseconds, std::uint32_t* bytesRead);

}  // namespace qv
