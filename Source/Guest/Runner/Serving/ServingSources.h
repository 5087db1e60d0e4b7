// The epoll sources the acceptor adds to the main loop's set
// (Base/LoopToken.h); the loop hands their events back to it.
#pragma once

#include <cstdint>

#include "Base/LoopToken.h"

namespace qv::runner {

enum class ServingSource : std::uint8_t {
  Listener = SourceIn(SourceBlock::Serving, 1),
  Signals = SourceIn(SourceBlock::Serving, 2),
  Freed = SourceIn(SourceBlock::Serving, 3),    // a worker closed a link, a descriptor is free
  Pending = SourceIn(SourceBlock::Serving, 4),  // a connection not yet attached (id: its number)
  Timer = SourceIn(SourceBlock::Serving, 5),    // an attach deadline, a retry of accept or of the keeper
  Keeper = SourceIn(SourceBlock::Serving, 6),   // the keeper has ended (Keeper.h)
};

}  // namespace qv::runner
