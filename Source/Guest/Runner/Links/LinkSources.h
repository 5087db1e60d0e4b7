// The epoll sources a link loop adds to its own set (Base/LoopToken.h).
#pragma once

#include <cstdint>

#include "Base/LoopToken.h"

namespace qv::runner {

enum class LinkSource : std::uint8_t {
  In = SourceIn(SourceBlock::Links, 1),     // a link's input (id: the link's)
  Out = SourceIn(SourceBlock::Links, 2),    // a link's output, where it has a descriptor of its own
  Inbox = SourceIn(SourceBlock::Links, 3),  // the acceptor handed this worker connections
  Stop = SourceIn(SourceBlock::Links, 4),   // every worker's: the runner is stopping
};

}  // namespace qv::runner
