// What an epoll token names: the source in the top bits, an id below (a
// link's or a run's; 0 for the loop's own descriptors).
#pragma once

#include <cstdint>

namespace qv::runner {

enum class Source : std::uint64_t {
  Listener = 1,
  Signals = 2,
  LinkIn = 3,
  LinkOut = 4,
  RunOutput = 5,
  RunExit = 6,
  Inbox = 7,  // the acceptor handed this worker connections
  Stop = 8,   // every worker's: the runner is stopping
  Freed = 9,  // the acceptor's: a worker closed a link, a descriptor is free
  Pending = 10,  // the acceptor's: a connection not yet attached (id: its number)
  Timer = 11,    // the acceptor's: an attach deadline, a retry of accept or of the keeper
  Keeper = 12,   // the acceptor's: the keeper has ended (Keeper.h)
};

inline constexpr int SourceShift = 56;
inline constexpr std::uint64_t IdMask = (std::uint64_t{1} << SourceShift) - 1;

inline std::uint64_t Token(Source source, std::uint64_t id = 0) {
  return (static_cast<std::uint64_t>(source) << SourceShift) | id;
}
inline Source SourceOf(std::uint64_t token) { return static_cast<Source>(token >> SourceShift); }
inline std::uint64_t IdOf(std::uint64_t token) { return token & IdMask; }

}  // namespace qv::runner
