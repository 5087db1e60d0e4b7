#include "FrameQueue.h"

#include <sys/uio.h>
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

#include "GuestMessage.h"

namespace qv::runner {
namespace {

// Fresh frames one ReadOutput may fill: 9 of them (73 KB of text) take a
// default pipe's whole 64 KiB in one call.
constexpr std::size_t ReadFrames = 9;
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
    return std::make_unique<Frame>();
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

ssize_t FrameQueue::ReadOutput(int fd, std::uint32_t unit, std::size_t maxBytes) {
  iovec vectors[ReadFrames + 1];
  std::unique_ptr<Frame> fresh[ReadFrames];
  std::size_t count = 0;

  Frame* tail = OpenTail(OutputMessageMinBytes + MinTailText);
  if (tail != nullptr) {
    vectors[count].iov_base = tail->bytes + FrameLengthBytes + tail->used + OutputMessageMinBytes;
    vectors[count].iov_len = Room(*tail) - OutputMessageMinBytes;
    ++count;
  }
  const std::size_t wanted =
      sawNul_ ? 1 : std::clamp<std::size_t>((maxBytes + MaxOutputText - 1) / MaxOutputText, 1, ReadFrames);
  for (std::size_t i = 0; i < wanted; ++i) {
    fresh[i] = pool_.Take();
    vectors[count].iov_base = fresh[i]->bytes + FrameLengthBytes + OutputMessageMinBytes;
    vectors[count].iov_len = MaxOutputText;
    ++count;
  }

  const ssize_t got = ::readv(fd, vectors, static_cast<int>(count));
  const int readError = errno;
  std::size_t rest = got > 0 ? static_cast<std::size_t>(got) : 0;

  // The rare text with a NUL takes the copying path; the rest stays in place.
  bool hasNul = false;
  for (std::size_t v = 0, left = rest; v < count && left > 0 && !hasNul; ++v) {
    const std::size_t filled = std::min(left, vectors[v].iov_len);
    hasNul = std::memchr(vectors[v].iov_base, 0, filled) != nullptr;
    left -= filled;
  }
  sawNul_ = hasNul;
  if (hasNul) {
    std::vector<std::uint8_t> text;
    text.reserve(rest);
    for (std::size_t v = 0; v < count && text.size() < rest; ++v) {
      const auto* bytes = static_cast<const std::uint8_t*>(vectors[v].iov_base);
      text.insert(text.end(), bytes, bytes + std::min(rest - text.size(), vectors[v].iov_len));
    }
    for (std::size_t i = 0; i < wanted; ++i) {
      pool_.Give(std::move(fresh[i]));
    }
    AppendTextWithoutNuls(unit, text.data(), text.size());
    errno = readError;
    return got;
  }

  std::size_t vector = 0;
  if (tail != nullptr) {
    const auto text = static_cast<std::uint32_t>(std::min(rest, vectors[0].iov_len));
    if (text > 0) {
      ComposeOutputHeader(tail->bytes + FrameLengthBytes + tail->used, unit, text);
      tail->used += OutputMessageMinBytes + text;
      StoreLength(*tail);
      pending_ += OutputMessageMinBytes + text;
      rest -= text;
    }
    ++vector;
  }
  for (std::size_t i = 0; i < wanted; ++i, ++vector) {
    const auto text = static_cast<std::uint32_t>(std::min(rest, vectors[vector].iov_len));
    if (text == 0) {
      pool_.Give(std::move(fresh[i]));
      continue;
    }
    ComposeOutputHeader(fresh[i]->bytes + FrameLengthBytes, unit, text);
    fresh[i]->used = OutputMessageMinBytes + text;
    Push(std::move(fresh[i]));
    rest -= text;
  }
  errno = readError;
  return got;
}

void FrameQueue::AppendTextWithoutNuls(std::uint32_t unit, const std::uint8_t* text, std::size_t count) {
  std::size_t start = 0;
  while (start < count) {
    const void* nul = std::memchr(text + start, 0, count - start);
    const std::size_t end = nul == nullptr ? count : static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - text);
    AppendText(unit, text + start, end - start);
    start = end + 1;  // past the NUL (or past the end)
  }
}

void FrameQueue::AppendText(std::uint32_t unit, const std::uint8_t* text, std::size_t count) {
  while (count > 0) {
    if (Frame* tail = OpenTail(OutputMessageMinBytes + 1)) {
      const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(count, Room(*tail) - OutputMessageMinBytes));
      std::uint8_t* message = tail->bytes + FrameLengthBytes + tail->used;
      ComposeOutputHeader(message, unit, piece);
      std::memcpy(message + OutputMessageMinBytes, text, piece);
      tail->used += OutputMessageMinBytes + piece;
      StoreLength(*tail);
      pending_ += OutputMessageMinBytes + piece;
      text += piece;
      count -= piece;
      continue;
    }
    std::unique_ptr<Frame> frame = pool_.Take();
    const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(count, MaxOutputText));
    ComposeOutputHeader(frame->bytes + FrameLengthBytes, unit, piece);
    std::memcpy(frame->bytes + FrameLengthBytes + OutputMessageMinBytes, text, piece);
    frame->used = OutputMessageMinBytes + piece;
    Push(std::move(frame));
    text += piece;
    count -= piece;
  }
}

bool FrameQueue::Flush(int fd) {
  while (!frames_.empty()) {
    iovec vectors[WriteFrames];
    std::size_t count = 0;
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
    const ssize_t wrote = ::writev(fd, vectors, static_cast<int>(count));
    if (wrote < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    auto rest = static_cast<std::size_t>(wrote);
    pending_ -= rest;
    while (rest > 0) {
      Frame& head = *frames_.front();
      const std::size_t left = FrameLengthBytes + head.used - headSent_;
      if (rest < left) {
        headSent_ += rest;
        head.sealed = true;  // its length word is on the wire now
        break;
      }
      rest -= left;
      headSent_ = 0;
      pool_.Give(std::move(frames_.front()));
      frames_.pop_front();
    }
    if (static_cast<std::size_t>(wrote) < offered) {
      return true;  // the peer's buffer is full; wait until it is writable
    }
  }
  return true;
}

void FrameQueue::Clear() {
  while (!frames_.empty()) {
    pool_.Give(std::move(frames_.front()));
    frames_.pop_front();
  }
  headSent_ = 0;
  pending_ = 0;
}

}  // namespace qv::runner
