#include "FuzzHeap.h"

#include <cstdlib>

#include "protocol/HeapBlock.h"

namespace fuzzheap {

namespace {
// The targets run single-threaded; plain counters are enough.
std::size_t live = 0;
std::size_t attempts = 0;
std::size_t failAt = NeverFail;
const void* lastBlock = nullptr;
std::size_t lastBytes = 0;
}  // namespace

void Reset(std::size_t failingAttempt) {
  attempts = 0;
  failAt = failingAttempt;
  lastBlock = nullptr;
  lastBytes = 0;
}

std::size_t LiveBlocks() { return live; }
std::size_t Attempts() { return attempts; }
const void* LastBlock() { return lastBlock; }
std::size_t LastBlockBytes() { return lastBytes; }

}  // namespace fuzzheap

namespace qv {

void* HeapBlockAllocate(std::size_t bytes) {
  using namespace fuzzheap;
  const std::size_t attempt = attempts++;
  if (attempt == failAt) {
    return nullptr;
  }
  // Exactly the size asked for: a byte of slack would hide an over-read.
  void* block = std::malloc(bytes);
  if (block == nullptr) {
    return nullptr;
  }
  ++live;
  lastBlock = block;
  lastBytes = bytes;
  return block;
}

void HeapBlockRelease(void* block) {
  if (block != nullptr) {
    --fuzzheap::live;
    std::free(block);
  }
}

}  // namespace qv
