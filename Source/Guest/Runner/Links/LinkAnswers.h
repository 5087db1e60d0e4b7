// The frames a link sends its host besides its commands' output: output
// text of the runner's own, exits, the attach answer, pongs.
#pragma once

#include <cstdint>
#include <string>

#include "Links/FrameQueue.h"
#include "Links/HostMessage.h"

namespace qv::runner {

// Text for the unit's output, in as many messages as it takes.
void QueueText(FrameQueue& out, std::uint32_t unit, const std::string& text);
void QueueExit(FrameQueue& out, std::uint32_t unit, std::uint32_t exitCode);
void QueueAttachAnswer(FrameQueue& out);
void QueuePong(FrameQueue& out, const HostMessage& ping);

}  // namespace qv::runner
