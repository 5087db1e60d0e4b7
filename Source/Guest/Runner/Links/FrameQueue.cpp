#include "Links/FrameQueue.h"

#include <fcntl.h>

#include <sys/uio.h>
#include <unistd.h>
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
#include <cerrno>
#include <climits>
#include <cstring>

#include "Links/GuestMessage.h"

namespace qv::runner {
namespace {

// Below this much room the tail frame is not worth a read vector entry.
constexpr std::uint32_t MinTailText = 512;
// Frames one writev hands over.
constexpr std::size_t WriteFrames = 64;
// Spare frames one loop keeps for reuse across its links: enough for the
// frames one read and one write turn over, since a runner has a loop per
// core and what the pools keep stays resident after every flood.
constexpr std::size_t PoolLimit = 16;
// Frames freed past the pool after which their memory is handed back.
constexpr std::size_t TrimAfterFrames = 32;

std::uint32_t Room(const Frame& frame) { return MaxMessageBytes - frame.used; }

void StoreLength(Frame& frame) { link::EncodeFrameLength(frame.bytes, frame.used); }

}  // namespace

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

Frame* FrameQueue::OpenTail(std::uint32_t room) {
  if (frames_.empty()) {
    return nullptr;
  }
  Frame& tail = *frames_.back();
  if (tail.sealed || Room(tail) < room) {
    return nullptr;
  }
  return &tail;
}

void FrameQueue::Push(std::unique_ptr<Frame> frame) {
  StoreLength(*frame);
  pending_ += FrameLengthBytes + frame->used;
  frames_.push_back(std::move(frame));
}

void FrameQueue::Append(const std::uint8_t* message, std::uint32_t size, bool alone) {
  if (!alone) {
    if (Frame* tail = OpenTail(size)) {
      std::memcpy(tail->bytes + FrameLengthBytes + tail->used, message, size);
      tail->used += size;
      StoreLength(*tail);
      pending_ += size;
      return;
    }
  }
  std::unique_ptr<Frame> frame = pool_.Take();
  std::memcpy(frame->bytes + FrameLengthBytes, message, size);
  frame->used = size;
  frame->sealed = alone;
  Push(std::move(frame));
}

struct FrameQueue::ReadPlan {
  iovec vectors[ReadFrames + 1];
  std::unique_ptr<Frame> fresh[ReadFrames];
  std::size_t count = 0;   // vectors in use
  std::size_t wanted = 0;  // fresh frames among them
  Frame* tail = nullptr;   // the open tail frame, its room the first vector
};

ssize_t FrameQueue::ReadOutput(int fd, std::uint32_t unit, std::size_t maxBytes) {
  if (Holding()) {
    return static_cast<ssize_t>(FrameHeld(maxBytes));
  }
  ReadPlan plan;
  PlanRead(plan, maxBytes);
  const ssize_t got = ::readv(fd, plan.vectors, static_cast<int>(plan.count));
  const int readError = errno;
  const std::size_t text = got > 0 ? static_cast<std::size_t>(got) : 0;
  // The rare text with a NUL takes the copying path; the rest stays in place.
  if (HasNul(plan, text)) {
    HoldText(plan, unit, text);
    FrameHeld(maxBytes);
  } else {
    CommitRead(plan, unit, text);
  }
  errno = readError;
  return got;
}

void FrameQueue::PlanRead(ReadPlan& plan, std::size_t maxBytes) {
  plan.tail = OpenTail(OutputMessageMinBytes + MinTailText);
  if (plan.tail != nullptr) {
    Frame& tail = *plan.tail;
    plan.vectors[plan.count].iov_base = tail.bytes + FrameLengthBytes + tail.used + OutputMessageMinBytes;
    plan.vectors[plan.count].iov_len = Room(tail) - OutputMessageMinBytes;
    ++plan.count;
  }
  plan.wanted = std::clamp<std::size_t>((maxBytes + sizeof(Frame) - 1) / sizeof(Frame), 1, ReadFrames);
  for (std::size_t i = 0; i < plan.wanted; ++i) {
    plan.fresh[i] = pool_.Take();
    plan.vectors[plan.count].iov_base = plan.fresh[i]->bytes + FrameLengthBytes + OutputMessageMinBytes;
    plan.vectors[plan.count].iov_len = MaxOutputText;
    ++plan.count;
  }
}

bool FrameQueue::HasNul(const ReadPlan& plan, std::size_t got) {
  for (std::size_t v = 0, left = got; v < plan.count && left > 0; ++v) {
    const std::size_t filled = std::min(left, plan.vectors[v].iov_len);
    if (std::memchr(plan.vectors[v].iov_base, 0, filled) != nullptr) {
      return true;
    }
    left -= filled;
  }
  return false;
}

void FrameQueue::HoldText(ReadPlan& plan, std::uint32_t unit, std::size_t got) {
  held_.clear();
  held_.reserve(got);
  for (std::size_t v = 0; v < plan.count && held_.size() < got; ++v) {
    const auto* bytes = static_cast<const std::uint8_t*>(plan.vectors[v].iov_base);
    held_.insert(held_.end(), bytes, bytes + std::min(got - held_.size(), plan.vectors[v].iov_len));
  }
  heldStart_ = 0;
  heldUnit_ = unit;
  for (std::size_t i = 0; i < plan.wanted; ++i) {
    pool_.Give(std::move(plan.fresh[i]));
  }
}

std::size_t FrameQueue::FrameHeld(std::size_t maxBytes) {
  const std::size_t took = AppendTextWithoutNuls(heldUnit_, held_.data() + heldStart_, held_.size() - heldStart_,
                                                 PendingBytes() + maxBytes);
  heldStart_ += took;
  if (!Holding()) {
    std::vector<std::uint8_t>().swap(held_);  // rare: its memory goes back
    heldStart_ = 0;
  }
  return took;
}

void FrameQueue::CommitRead(ReadPlan& plan, std::uint32_t unit, std::size_t got) {
  std::size_t rest = got;
  std::size_t vector = 0;
  if (plan.tail != nullptr) {
    Frame& tail = *plan.tail;
    const auto text = static_cast<std::uint32_t>(std::min(rest, plan.vectors[0].iov_len));
    if (text > 0) {
      ComposeOutputHeader(tail.bytes + FrameLengthBytes + tail.used, unit, text);
      tail.used += OutputMessageMinBytes + text;
      StoreLength(tail);
      pending_ += OutputMessageMinBytes + text;
      rest -= text;
    }
    ++vector;
  }
  for (std::size_t i = 0; i < plan.wanted; ++i, ++vector) {
    const auto text = static_cast<std::uint32_t>(std::min(rest, plan.vectors[vector].iov_len));
    if (text == 0) {
      pool_.Give(std::move(plan.fresh[i]));
      continue;
    }
    ComposeOutputHeader(plan.fresh[i]->bytes + FrameLengthBytes, unit, text);
    plan.fresh[i]->used = OutputMessageMinBytes + text;
    Push(std::move(plan.fresh[i]));
    rest -= text;
  }
}

std::size_t FrameQueue::AppendTextWithoutNuls(std::uint32_t unit, const std::uint8_t* text, std::size_t count,
                                              std::size_t limit) {
  std::size_t done = 0;
  while (done < count && PendingBytes() < limit) {
    if (text[done] == 0) {
      ++done;  // dropped
      continue;
    }
    const void* nul = std::memchr(text + done, 0, count - done);
    const std::size_t end = nul == nullptr ? count : static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - text);
    done += AppendPiece(unit, text + done, end - done);
  }
  return done;
}

std::size_t FrameQueue::AppendPiece(std::uint32_t unit, const std::uint8_t* text, std::size_t count) {
  if (Frame* tail = OpenTail(OutputMessageMinBytes + 1)) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(count, Room(*tail) - OutputMessageMinBytes));
    std::uint8_t* message = tail->bytes + FrameLengthBytes + tail->used;
    ComposeOutputHeader(message, unit, piece);
    std::memcpy(message + OutputMessageMinBytes, text, piece);
    tail->used += OutputMessageMinBytes + piece;
    StoreLength(*tail);
    pending_ += OutputMessageMinBytes + piece;
    return piece;
  }
  std::unique_ptr<Frame> frame = pool_.Take();
  const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(count, MaxOutputText));
  ComposeOutputHeader(frame->bytes + FrameLengthBytes, unit, piece);
  std::memcpy(frame->bytes + FrameLengthBytes + OutputMessageMinBytes, text, piece);
  frame->used = OutputMessageMinBytes + piece;
  Push(std::move(frame));
  return piece;
}

bool FrameQueue::SpliceWritesThrough(std::size_t pipeBytes) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return false;
  }
  passageRead_.Reset(ends[0]);
  passageWrite_.Reset(ends[1]);
  // The default size works too, in smaller buffers.
  (void)::fcntl(passageWrite_.Get(), F_SETPIPE_SZ, static_cast<int>(pipeBytes));
  return true;
}

// What a failed write or splice means for Flush: try again, wait until the
// descriptor takes more, or give up.
FrameQueue::Step FrameQueue::StepAfterError() {
  if (errno == EINTR) {
    return Step::Moved;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK ? Step::Full : Step::Failed;
}

// A pipe-full goes to the descriptor as one buffer; a little (an answer, a
// short line) is written straight, one system call instead of two, unless
// earlier bytes still wait in the pipe: the stream stays in order.
bool FrameQueue::ThroughPassage() const {
  return passageRead_.Valid() && (inPassage_ > 0 || pending_ > staging_.size());
}

FrameQueue::Step FrameQueue::PassageStep(int fd) {
  if (inPassage_ > 0) {
    const ssize_t moved = ::splice(passageRead_.Get(), nullptr, fd, nullptr, inPassage_, SPLICE_F_NONBLOCK);
    if (moved < 0) {
      return StepAfterError();
    }
    inPassage_ -= static_cast<std::size_t>(moved);
    pending_ -= static_cast<std::size_t>(moved);
    return inPassage_ > 0 ? Step::Full : Step::Moved;
  }
  iovec vectors[WriteFrames];
  std::size_t count = 0;
  Gather(vectors, count);
  const ssize_t wrote = ::writev(passageWrite_.Get(), vectors, static_cast<int>(count));
  if (wrote < 0) {
    return errno == EINTR ? Step::Moved : Step::Failed;  // an empty pipe takes a write
  }
  // Still on its way, in the pipe: pending until spliced out.
  Consume(static_cast<std::size_t>(wrote));
  inPassage_ += static_cast<std::size_t>(wrote);
  return Step::Moved;
}

FrameQueue::Step FrameQueue::WriteStep(int fd) {
  iovec vectors[WriteFrames];
  std::size_t count = 0;
  const std::size_t offered = staging_.empty() ? Gather(vectors, count) : Stage();
  const ssize_t wrote = staging_.empty() ? ::writev(fd, vectors, static_cast<int>(count))
                                         : ::write(fd, staging_.data(), offered);
  if (wrote < 0) {
    return StepAfterError();
  }
  pending_ -= static_cast<std::size_t>(wrote);
  Consume(static_cast<std::size_t>(wrote));
  // Less than offered: the peer's buffer is full; wait until it is writable.
  return static_cast<std::size_t>(wrote) < offered ? Step::Full : Step::Moved;
}

bool FrameQueue::Flush(int fd) {
  while (!Empty()) {
    switch (ThroughPassage() ? PassageStep(fd) : WriteStep(fd)) {
      case Step::Moved:
        break;
      case Step::Full:
        return true;
      case Step::Failed:
        return false;
    }
  }
  return true;
}

std::size_t FrameQueue::Gather(iovec* vectors, std::size_t& count) {
  std::size_t offered = 0;
  for (const auto& frame : frames_) {
    if (count == WriteFrames) {
      break;
    }
    const std::size_t skip = count == 0 ? headSent_ : 0;
    vectors[count].iov_base = frame->bytes + skip;
    vectors[count].iov_len = FrameLengthBytes + frame->used - skip;
    offered += vectors[count].iov_len;
    ++count;
  }
  return offered;
}

// The stream does not care where writes split, so the buffer is filled
// whole, the last frame in it cut where it ends.
std::size_t FrameQueue::Stage() {
  std::size_t offered = 0;
  std::size_t skip = headSent_;
  for (const auto& frame : frames_) {
    const std::size_t piece = std::min(FrameLengthBytes + frame->used - skip, staging_.size() - offered);
    std::memcpy(staging_.data() + offered, frame->bytes + skip, piece);
    offered += piece;
    skip = 0;
    if (offered == staging_.size()) {
      break;
    }
  }
  return offered;
}

void FrameQueue::Consume(std::size_t wrote) {
  while (wrote > 0) {
    Frame& head = *frames_.front();
    const std::size_t left = FrameLengthBytes + head.used - headSent_;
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

void FrameQueue::Clear() {
  if (inPassage_ > 0) {
    std::uint8_t sink[4096];
    while (::read(passageRead_.Get(), sink, sizeof sink) > 0) {
    }
    inPassage_ = 0;
  }
  while (!frames_.empty()) {
    pool_.Give(std::move(frames_.front()));
    frames_.pop_front();
  }
  headSent_ = 0;
  pending_ = 0;
  std::vector<std::uint8_t>().swap(held_);
  heldStart_ = 0;
}

}  // namespace qv::runner
