// Whose a run is, for the kills that name it by its unit.
#pragma once

#include <cstdint>

namespace qv::runner {

// The unit a run belongs to. Units are the guest's: every link of the
// runner shares them (sockets, standard input and each of a VM's serial
// ports alike), so a kill from one handle reaches a run that another
// started with that unit; PeerKills.h carries it to the guest's other
// runners.
// A root runner's admitted peer of another uid has units of its own
// (owner: LinkSession.h's PeerUnitScope), so that its kills reach only its runs.
struct UnitKey {
  std::uint32_t unit = 0;
  std::uint64_t owner = 0;  // 0: the guest's
  bool operator==(const UnitKey& other) const { return unit == other.unit && owner == other.owner; }
};

}  // namespace qv::runner
