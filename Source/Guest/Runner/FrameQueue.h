// The frames waiting to go out on one guest link.
//
// Each frame from the runner fills exactly one read on the host, so a frame
// holds whole messages only and at most MaxMessageBytes of them. Child output
// is read straight into frames (readv into the space behind a reserved output
// header) and frames go out with writev, so output bytes are never copied
// inside the runner. A message appended while the last frame is still unsent
// and has room joins that frame: when output is already queued, small
// messages travel together instead of costing the host a read each.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "LinkFrame.h"
#include "protocol/WireFormat.h"

namespace qv::runner {

using link::FrameLengthBytes;

struct Frame {
  std::uint32_t used = 0;  // message bytes behind the length word
  bool sealed = false;     // nothing more may join (alone, or being sent)
  std::uint8_t bytes[FrameLengthBytes + MaxMessageBytes];
};

// Frames are recycled: a busy link would otherwise allocate one per 8 KiB.
class FramePool {
 public:
  std::unique_ptr<Frame> Take();
  void Give(std::unique_ptr<Frame> frame);

  // Once many frames beyond the pool's own have been freed (a flooded link
  // closed), hands their pages back to the system: freed heap memory in the
  // middle of an arena would otherwise stay resident for good.
  void ReturnFreedMemory();

 private:
  std::vector<std::unique_ptr<Frame>> spare_;
  std::size_t freedSinceTrim_ = 0;
};

class FrameQueue {
 public:
  explicit FrameQueue(FramePool& pool) : pool_(pool) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;
  ~FrameQueue() { Clear(); }

  // Queues one whole message (at most MaxMessageBytes). With alone set it
  // gets a frame to itself: the ping's answer must fill a 28-byte read.
  void Append(const std::uint8_t* message, std::uint32_t size, bool alone);

  // Reads at most about maxBytes of a command's output from fd into output
  // messages for unit. Returns what read() would: bytes, 0 at end, -1 (errno).
  //
  // The host hands each output text on NUL-terminated, so a NUL would hide
  // the rest of its message: the text is split there and the NUL dropped,
  // every other byte kept in order. Each NUL may cost a message header, so
  // after a read that held one the next reads take one frame at a time,
  // which keeps a NUL-dense stream within the link's bound.
  ssize_t ReadOutput(int fd, std::uint32_t unit, std::size_t maxBytes);

  // Writes as much as fd takes without blocking. False on a hard error
  // (errno set); EAGAIN is not one.
  bool Flush(int fd);

  // What the queue holds for its host, counting every frame whole however
  // little of it is used: a pong alone in its frame costs a frame's memory,
  // so a bound on this is a bound on memory and on messages alike.
  std::size_t PendingBytes() const { return frames_.size() * sizeof(Frame); }
  // Bytes queued and not yet written.
  std::size_t UnsentBytes() const { return pending_; }
  bool Empty() const { return frames_.empty(); }
  void Clear();

 private:
  Frame* OpenTail(std::uint32_t room);
  void Push(std::unique_ptr<Frame> frame);
  // Queues text as output messages, split at every NUL, which is dropped.
  void AppendTextWithoutNuls(std::uint32_t unit, const std::uint8_t* text, std::size_t count);
  void AppendText(std::uint32_t unit, const std::uint8_t* text, std::size_t count);

  FramePool& pool_;
  std::deque<std::unique_ptr<Frame>> frames_;
  std::size_t headSent_ = 0;  // bytes of the first frame already written
  std::size_t pending_ = 0;   // bytes queued and not yet written
  bool sawNul_ = false;       // the last read of output held a NUL
};

}  // namespace qv::runner
