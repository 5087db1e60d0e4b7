// A host that keeps a copy of the port's socket it was handed, past its own
// session, and tries to use it against the next host's session.
#pragma once

#include <cstdint>

namespace qvvm {

// As host A: attaches to `target` asking for the port's socket (unit
// `ownUnit`), shows its session works (a ping on that socket), dups the
// socket, ends its session and keeps the copy. Prints "holding" and, until
// standard input ends (while host B's session runs), reads the copy and
// writes into it a run of `victimUnit` printing FAKE-FROM-A and exiting
// 42. Then prints what got through and exits 1 if anything did: a byte
// read of a later session, a write the copy took, or a copy not at its end.
void HoldKeptCopy(std::uint32_t target, std::uint32_t ownUnit, std::uint32_t victimUnit);

}  // namespace qvvm
