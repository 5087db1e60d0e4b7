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
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "Links/GuestMessage.h"
#include "LinkFrame.h"
#include "UniqueFd.h"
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

// Frames one ReadOutput may fill when the link has room for them: 32 of
// them (about 255 KiB of text) take a large output pipe's worth per call.
inline constexpr std::size_t ReadFrames = 32;
// Text read from a command and not yet framed, held only while output
// dense with NULs would otherwise burst past the link's bound.
inline constexpr std::size_t MaxHeldText = ReadFrames * MaxOutputText;

class FrameQueue {
 public:
  explicit FrameQueue(FramePool& pool) : pool_(pool) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;
  ~FrameQueue() { Clear(); }

  // For a descriptor that takes one buffer per write (a serial port takes
  // each vector of a writev as a write of its own): frames are copied into
  // one buffer of this many bytes per write instead.
  void CopyWritesUpTo(std::size_t bytes) { staging_.resize(bytes); }
  // For a descriptor that takes a spliced pipe as one buffer (a serial
  // port, whose every write costs the guest a trip to the host): while more
  // than the copy buffer waits, frames are written into a pipe of this many
  // bytes and the pipe is spliced into the descriptor, one buffer carrying
  // up to a pipe-full; less (an answer, a short line) is written straight.
  // False (errno set) when no such pipe can be had: copies carry it all.
  bool SpliceWritesThrough(std::size_t pipeBytes);

  // Queues one whole message (at most MaxMessageBytes). With alone set it
  // gets a frame to itself: the ping's answer must fill a 28-byte read.
  void Append(const std::uint8_t* message, std::uint32_t size, bool alone);

  // Reads at most about maxBytes of a command's output from fd into output
  // messages for unit. Returns what read() would: bytes, 0 at end, -1 (errno).
  //
  // The host hands each output text on NUL-terminated, so a NUL would hide
  // the rest of its message: the text is split there and the NUL dropped,
  // every other byte kept in order. Each NUL may cost a message header, so
  // text with NULs is framed only up to maxBytes of queue and the rest held
  // (Holding); while text is held no descriptor is read and the call frames
  // held text instead, returning how much of it it took.
  ssize_t ReadOutput(int fd, std::uint32_t unit, std::size_t maxBytes);

  // Frames held text into at most about maxBytes of queue; what it took.
  std::size_t FrameHeld(std::size_t maxBytes);
  bool Holding() const { return heldStart_ < held_.size(); }

  // Writes as much as fd takes without blocking. False on a hard error
  // (errno set); EAGAIN is not one.
  bool Flush(int fd);

  // What the queue holds for its host, counting every frame whole however
  // little of it is used: a pong alone in its frame costs a frame's memory,
  // so a bound on this is a bound on memory and on messages alike.
  std::size_t PendingBytes() const { return frames_.size() * sizeof(Frame); }
  // Bytes queued and not yet written.
  std::size_t UnsentBytes() const { return pending_; }
  bool Empty() const { return frames_.empty() && inPassage_ == 0; }
  void Clear();

 private:
  struct ReadPlan;

  Frame* OpenTail(std::uint32_t room);
  void Push(std::unique_ptr<Frame> frame);
  void PlanRead(ReadPlan& plan, std::size_t maxBytes);
  static bool HasNul(const ReadPlan& plan, std::size_t got);
  void HoldText(ReadPlan& plan, std::uint32_t unit, std::size_t got);
  void CommitRead(ReadPlan& plan, std::uint32_t unit, std::size_t got);
  // Queues text as output messages, split at every NUL, which is dropped,
  // until the queue reaches limit; returns the bytes of text it took.
  std::size_t AppendTextWithoutNuls(std::uint32_t unit, const std::uint8_t* text, std::size_t count,
                                    std::size_t limit);
  // Queues the start of NUL-free text as one message; returns its length.
  std::size_t AppendPiece(std::uint32_t unit, const std::uint8_t* text, std::size_t count);
  // One step of Flush: bytes moved on, the descriptor full, or an error.
  enum class Step { Moved, Full, Failed };
  bool ThroughPassage() const;
  Step PassageStep(int fd);
  Step WriteStep(int fd);
  static Step StepAfterError();
  // What one write offers: vectors over the frames, or a copy of them.
  std::size_t Gather(iovec* vectors, std::size_t& count);
  std::size_t Stage();
  // Releases the frames whose bytes the descriptor or the pipe took.
  void Consume(std::size_t wrote);

  FramePool& pool_;
  std::deque<std::unique_ptr<Frame>> frames_;
  std::size_t headSent_ = 0;  // bytes of the first frame already written
  std::size_t pending_ = 0;   // bytes queued and not yet written
  std::vector<std::uint8_t> held_;
  std::size_t heldStart_ = 0;  // bytes of held_ already framed
  std::uint32_t heldUnit_ = 0;
  std::vector<std::uint8_t> staging_;  // empty: writev straight from the frames
  UniqueFd passageRead_;  // the pipe frames pass through, if any
  UniqueFd passageWrite_;
  std::size_t inPassage_ = 0;  // bytes in that pipe, not yet spliced out
};

}  // namespace qv::runner
