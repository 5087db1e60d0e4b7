// Closing every descriptor a child inherited but the few it keeps: a child
// forked or cloned from a process with many (links, listeners, other runs'
// pipes) must not hold them as long as it lives. Written once, with the
// fallback for kernels before close_range (Linux 5.9), for every child of
// the guest runner (its keeper, its shepherds, its spares and their
// factory). It allocates nothing: such a child may make only plain system
// calls.
#pragma once

namespace qv::link {

// The most descriptors CloseAllBut keeps.
inline constexpr int MostKeptDescriptors = 8;

// Closes every descriptor from `first` up but the `count` in `keep` (any
// order; those below first, -1 and any past MostKeptDescriptors are
// ignored): by close_range, else one close per number below the
// descriptor limit.
void CloseAllBut(int first, const int* keep, int count);

}  // namespace qv::link
