// Checks of a VM target that need the library itself rather than vmcommand:
// many attaches in a row from one process, and many handles at once.
#pragma once

#include <cstdint>

namespace qvvm {

// Attach, ping, run `echo N`, close; `times` times in a row.
void CheckReattach(std::uint32_t target, std::uint32_t times);

// Attaches `handles` at once (one per port of the VM), checks that one more
// is refused at once with ERROR_BUSY, then runs a command of its own exit
// code and output on each but the last two, kills the run of the second last
// from this thread while it waits on its own, and closes and re-attaches the
// last `reattaches` times meanwhile; every loaded run must end whole.
void CheckManyHandles(std::uint32_t target, std::uint32_t handles, std::uint32_t reattaches);

}  // namespace qvvm
