#include "Links/FrameQueue.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv::runner {
namespace {

// Below this much room the tail frame is not worth a read vector entry.
constexpr std::uint32_t MinTailText = 512;

// Heads the text lying behind room for a header at frame's end with that
// header, and takes both into the frame.
void TakeOutput(Frame& frame, std::uint32_t unit, std::uint32_t text) {
  ComposeOutputHeader(frame.End(), unit, text);
  frame.Grow(OutputMessageMinBytes + text);
}

}  // namespace

// A socket's writer needs no pipe, so choosing it cannot fail.
FrameQueue::FrameQueue(FramePool& pool) : frames_(pool) { (void)ChooseFrameWriter(SocketPolicy, writer_); }

int FrameQueue::WriteFor(const LinkPolicy& policy, const WriteCalls& calls) {
  return ChooseFrameWriter(policy, writer_, calls);
}

void FrameQueue::Append(const std::uint8_t* message, std::uint32_t size, bool alone) {
  Frame& frame = alone ? frames_.Fresh(true) : frames_.TailWithRoom(size);
  std::memcpy(frame.End(), message, size);
  frame.Grow(size);
}

struct FrameQueue::ReadPlan {
  iovec vectors[ReadFrames + 1];
  std::unique_ptr<Frame> fresh[ReadFrames];
  std::size_t count = 0;   // vectors in use
  std::size_t wanted = 0;  // fresh frames among them
  Frame* tail = nullptr;   // the open tail frame, its room the first vector
};

int FrameQueue::ReadOutput(int fd, std::uint32_t unit, std::size_t maxBytes) {
  if (Holding()) {
    return static_cast<int>(FrameHeld(maxBytes));
  }
  ReadPlan plan;
  PlanRead(plan, maxBytes);
  const ssize_t got = ::readv(fd, plan.vectors, static_cast<int>(plan.count));
  const int result = got < 0 ? -errno : static_cast<int>(got);
  const std::size_t text = got > 0 ? static_cast<std::size_t>(got) : 0;
  // The rare text with a NUL takes the copying path; the rest stays in place.
  if (HasNul(plan, text)) {
    HoldText(plan, unit, text);
    FrameHeld(maxBytes);
  } else {
    CommitRead(plan, unit, text);
  }
  return result;
}

void FrameQueue::PlanRead(ReadPlan& plan, std::size_t maxBytes) {
  plan.tail = frames_.OpenTail(OutputMessageMinBytes + MinTailText);
  if (plan.tail != nullptr) {
    plan.vectors[plan.count].iov_base = plan.tail->End() + OutputMessageMinBytes;
    plan.vectors[plan.count].iov_len = plan.tail->Room() - OutputMessageMinBytes;
    ++plan.count;
  }
  plan.wanted = std::clamp<std::size_t>((maxBytes + sizeof(Frame) - 1) / sizeof(Frame), 1, ReadFrames);
  for (std::size_t i = 0; i < plan.wanted; ++i) {
    plan.fresh[i] = frames_.Pool().Take();
    plan.vectors[plan.count].iov_base = plan.fresh[i]->End() + OutputMessageMinBytes;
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
    frames_.Pool().Give(std::move(plan.fresh[i]));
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
    const auto text = static_cast<std::uint32_t>(std::min(rest, plan.vectors[0].iov_len));
    if (text > 0) {
      TakeOutput(*plan.tail, unit, text);
      rest -= text;
    }
    ++vector;
  }
  for (std::size_t i = 0; i < plan.wanted; ++i, ++vector) {
    const auto text = static_cast<std::uint32_t>(std::min(rest, plan.vectors[vector].iov_len));
    if (text == 0) {
      frames_.Pool().Give(std::move(plan.fresh[i]));
      continue;
    }
    TakeOutput(*plan.fresh[i], unit, text);
    frames_.Push(std::move(plan.fresh[i]));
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
  Frame& frame = frames_.TailWithRoom(OutputMessageMinBytes + 1);
  const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(count, frame.Room() - OutputMessageMinBytes));
  std::memcpy(frame.End() + OutputMessageMinBytes, text, piece);
  TakeOutput(frame, unit, piece);
  return piece;
}

int FrameQueue::Flush(int fd) {
  while (!Empty()) {
    const int step = writer_->Step(frames_, fd);
    if (step < 0) {
      return step == -EAGAIN ? 0 : step;
    }
  }
  return 0;
}

void FrameQueue::Clear() {
  writer_->Clear();
  frames_.Clear();
  std::vector<std::uint8_t>().swap(held_);
  heldStart_ = 0;
}

}  // namespace qv::runner
