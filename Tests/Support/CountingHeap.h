// The tests' allocator behind the library's allocation seam: it counts live
// blocks and can be told to fail.
#pragma once

#include <cstddef>

namespace testheap {

// Fails the allocation that comes after `successes` more successful ones,
// and every one after it until Reset.
void FailAfter(std::size_t successes);
void Reset();
std::size_t LiveBlocks();
std::size_t Allocations();  // since the last Reset

}  // namespace testheap
