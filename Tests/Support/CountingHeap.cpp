/*
 * Defines the library's allocate and release functions over malloc and free, counting blocks as
 * they come and go and refusing allocations once a set allowance is used up.
 */
#include "CountingHeap.h"

#include <atomic>
#include <cstdlib>

#include "protocol/HeapBlock.h"

namespace testheap {

namespace {
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> allocations{0};
std::atomic<bool> failing{false};
std::atomic<std::size_t> allowance{0};
}  // namespace

void FailAfter(std::size_t successes) {
  // Set before the switch, so an allocation that sees failing on also sees the new allowance.
  allowance = successes;
  failing = true;
}

// Leaves the live count alone, as blocks handed out earlier are still held.
void Reset() {
  failing = false;
  allocations = 0;
}

std::size_t LiveBlocks() { return live; }
std::size_t Allocations() { return allocations; }

}  // namespace testheap

namespace qv {

void* HeapBlockAllocate(std::size_t bytes) {
  using namespace testheap;
  if (failing) {
    if (allowance == 0) {
      return nullptr;
    }
    --allowance;
  }
  void* block = std::malloc(bytes);
  if (block != nullptr) {
    ++live;
    ++allocations;
  }
  return block;
}

void HeapBlockRelease(void* block) {
  if (block != nullptr) {
    --testheap::live;
    std::free(block);
  }
}

}  // namespace qv
