// The fuzz targets' allocator behind the library's allocation seam. It counts
// live blocks and allocation attempts, remembers the last block handed out and
// its size, and fails one chosen attempt so the out-of-memory paths are fuzzed
// too. Every block is an exactly sized malloc, so AddressSanitizer flags any
// access past the size the library asked for.
#pragma once

#include <cstddef>

namespace fuzzheap {

inline constexpr std::size_t NeverFail = static_cast<std::size_t>(-1);

// Clears the counts and fails the attempt numbered `failingAttempt` (0 is the
// first after this call), or none for NeverFail.
void Reset(std::size_t failingAttempt);

std::size_t LiveBlocks();
std::size_t Attempts();         // since the last Reset, failed ones included
const void* LastBlock();        // the last block handed out, or null
std::size_t LastBlockBytes();   // the size asked for that block

}  // namespace fuzzheap
