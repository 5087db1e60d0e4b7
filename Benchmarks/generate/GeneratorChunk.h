// How qv-bench-generate writes: named once for the generator and for the
// floor that writes a pipe the same way.
#pragma once

#include <cstddef>

namespace qvbench {

// A default pipe holds 64 KiB; writing that much at once keeps the writer's
// side of the path to one system call per pipe-full.
inline constexpr std::size_t GeneratorChunkBytes = std::size_t{64} * 1024;

}  // namespace qvbench
