// The frames queued for one guest link, oldest first, and the pool they
// come from.
//
// A frame is a length word and whole messages behind it, at most
// MaxMessageBytes of them, so that each fills exactly one read on the host.
// Messages join the last frame while it has room and is open; a frame is
// sealed once nothing more may join it: it was queued to stand alone, or
// its length word is already on the wire.
#pragma once

#include <sys/uio.h>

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

  std::uint32_t Room() const { return MaxMessageBytes - used; }
  // Where the next message goes.
  std::uint8_t* End() { return bytes + FrameLengthBytes + used; }
  // Takes in the bytes just written at End(): the one place a frame grows.
  void Grow(std::uint32_t added);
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

class FrameList {
 public:
  explicit FrameList(FramePool& pool) : pool_(pool) {}
  FrameList(const FrameList&) = delete;
  FrameList& operator=(const FrameList&) = delete;
  ~FrameList() { Clear(); }

  FramePool& Pool() { return pool_; }
  bool Empty() const { return frames_.empty(); }
  std::size_t Count() const { return frames_.size(); }

  // The last frame, if it is open and has room for `room` more bytes.
  Frame* OpenTail(std::uint32_t room);
  // That frame, or else a fresh one queued behind it (sealed when alone).
  Frame& TailWithRoom(std::uint32_t room);
  Frame& Fresh(bool alone);
  // Queues a frame filled outside the list (a read straight into it).
  void Push(std::unique_ptr<Frame> frame);

  // Whether more than `bytes` are queued and unwritten; looks at no more
  // frames than it takes to tell.
  bool MoreThan(std::size_t bytes) const;
  // Vectors over the unwritten bytes, at most `most` of them; the bytes offered.
  std::size_t Gather(iovec* vectors, std::size_t most, std::size_t& count) const;
  // Copies the unwritten bytes into buffer as far as it goes; the bytes copied.
  std::size_t Copy(std::uint8_t* buffer, std::size_t size) const;
  // Takes `wrote` bytes off the front: they have left for the descriptor.
  void Consume(std::size_t wrote);
  void Clear();

 private:
  FramePool& pool_;
  std::deque<std::unique_ptr<Frame>> frames_;
  std::size_t headSent_ = 0;  // bytes of the first frame already written
};

}  // namespace qv::runner
