#include "protocol/HeapBlock.h"

#include <cstdlib>

namespace qv {

void* HeapBlockAllocate(std::size_t bytes) { return std::malloc(bytes); }

void HeapBlockRelease(void* block) { std::free(block); }

}  // namespace qv
