#include "Links/FrameList.h"

// Handing pages back is the C library allocator's business; sanitizers bring
// allocators of their own, which glibc's malloc_trim must not be run beside.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_FOREIGN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_FOREIGN_ALLOCATOR 1
#endif
#if defined(__GLIBC__) && !defined(QV_FOREIGN_ALLOCATOR)
#define QV_TRIM_HEAP 1
#include <malloc.h>
#endif

#include <algorithm>
#include <cstring>

namespace qv::runner {
namespace {

// Spare frames one loop keeps for reuse across its links: enough for the
// frames one read and one write turn over, since a runner has a loop per
// core and what the pools keep stays resident after every flood.
constexpr std::size_t PoolLimit = 16;
// Frames freed past the pool after which their memory is handed back.
constexpr std::size_t TrimAfterFrames = 32;

std::size_t Length(const Frame& frame) { return FrameLengthBytes + frame.used; }

}  // namespace

void Frame::Grow(std::uint32_t added) {
  used += added;
  link::EncodeFrameLength(bytes, used);
}

std::unique_ptr<Frame> FramePool::Take() {
  if (spare_.empty()) {
    // Default-initialised: the bytes are written before they are sent, so
    // zeroing 8 KiB per fresh frame would be wasted on every busy read.
    return std::unique_ptr<Frame>(new Frame);
  }
  std::unique_ptr<Frame> frame = std::move(spare_.back());
  spare_.pop_back();
  frame->used = 0;
  frame->sealed = false;
  return frame;
}

void FramePool::Give(std::unique_ptr<Frame> frame) {
  if (spare_.size() < PoolLimit) {
    spare_.push_back(std::move(frame));
    return;
  }
  ++freedSinceTrim_;
}

void FramePool::ReturnFreedMemory() {
  if (freedSinceTrim_ < TrimAfterFrames) {
    return;
  }
  freedSinceTrim_ = 0;
#ifdef QV_TRIM_HEAP
  ::malloc_trim(0);
#endif
}

Frame* FrameList::OpenTail(std::uint32_t room) {
  if (frames_.empty()) {
    return nullptr;
  }
  Frame& tail = *frames_.back();
  if (tail.sealed || tail.Room() < room) {
    return nullptr;
  }
  return &tail;
}

Frame& FrameList::TailWithRoom(std::uint32_t room) {
  Frame* tail = OpenTail(room);
  return tail != nullptr ? *tail : Fresh(false);
}

Frame& FrameList::Fresh(bool alone) {
  std::unique_ptr<Frame> frame = pool_.Take();
  frame->sealed = alone;
  Push(std::move(frame));
  return *frames_.back();
}

void FrameList::Push(std::unique_ptr<Frame> frame) {
  frame->Grow(0);  // its length word, for one filled in place
  frames_.push_back(std::move(frame));
}

bool FrameList::MoreThan(std::size_t bytes) const {
  std::size_t seen = 0;
  std::size_t skip = headSent_;
  for (const auto& frame : frames_) {
    seen += Length(*frame) - skip;
    skip = 0;
    if (seen > bytes) {
      return true;
    }
  }
  return false;
}

std::size_t FrameList::Gather(iovec* vectors, std::size_t most, std::size_t& count) const {
  std::size_t offered = 0;
  std::size_t skip = headSent_;
  for (const auto& frame : frames_) {
    if (count == most) {
      break;
    }
    vectors[count].iov_base = frame->bytes + skip;
    vectors[count].iov_len = Length(*frame) - skip;
    offered += vectors[count].iov_len;
    ++count;
    skip = 0;
  }
  return offered;
}

// The stream does not care where writes split, so the buffer is filled
// whole, the last frame in it cut where it ends.
std::size_t FrameList::Copy(std::uint8_t* buffer, std::size_t size) const {
  std::size_t copied = 0;
  std::size_t skip = headSent_;
  for (const auto& frame : frames_) {
    const std::size_t piece = std::min(Length(*frame) - skip, size - copied);
    std::memcpy(buffer + copied, frame->bytes + skip, piece);
    copied += piece;
    skip = 0;
    if (copied == size) {
      break;
    }
  }
  return copied;
}

void FrameList::Consume(std::size_t wrote) {
  while (wrote > 0) {
    Frame& head = *frames_.front();
    const std::size_t left = Length(head) - headSent_;
    if (wrote < left) {
      headSent_ += wrote;
      head.sealed = true;  // its length word is on the wire now
      return;
    }
    wrote -= left;
    headSent_ = 0;
    pool_.Give(std::move(frames_.front()));
    frames_.pop_front();
  }
}

void FrameList::Clear() {
  while (!frames_.empty()) {
    pool_.Give(std::move(frames_.front()));
    frames_.pop_front();
  }
  headSent_ = 0;
}

}  // namespace qv::runner
