// The one seam through which the library takes heap memory.
//
// The shared library links the plain definition (HeapBlock.cpp); tests link a
// counting one that can be told to fail, so every out-of-memory path can be
// reached and every operation shown to release what it took.
#pragma once

#include <cstddef>

namespace qv {

// Returns a block of at least `bytes` bytes, or null when no memory is left.
void* HeapBlockAllocate(std::size_t bytes);

// Releases a block from HeapBlockAllocate; null is ignored.
void HeapBlockRelease(void* block);

}  // namespace qv
