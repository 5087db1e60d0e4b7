// Checks of a VM target that need the library itself rather than vmcommand:
// many attaches from one process, and what a second attach gets while one
// handle holds the VM's single port.
#pragma once

#include <cstdint>

namespace qvvm {

// Attach, ping, run `echo N`, close; `times` times in a row.
void CheckReattach(std::uint32_t target, std::uint32_t times);

// Holds the port with a run of `sleep 1000` on one thread, tries `attempts`
// more attaches from another, each of which must fail at once with
// ERROR_BUSY, then kills the run from this second thread (exit 137) and
// attaches again.
void CheckBusyPort(std::uint32_t target, std::uint32_t attempts);

}  // namespace qvvm
