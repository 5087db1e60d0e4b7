// The frames waiting to go out on one guest link.
//
// Each frame from the runner fills exactly one read on the host, so a frame
// holds whole messages only and at most MaxMessageBytes of them
// (FrameList.h). Child output is read straight into frames (readv into the
// space behind a reserved output header) and frames go out with writev
// where the link takes it (FrameWriter.h), so output bytes are never copied
// inside the runner. A message appended while the last frame is still
// unsent and has room joins that frame: when output is already queued,
// small messages travel together instead of costing the host a read each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Links/FrameList.h"
#include "Links/FrameWriter.h"
#include "Links/GuestMessage.h"
#include "Links/LinkKind.h"

namespace qv::runner {

// Frames one ReadOutput may fill when the link has room for them: 32 of
// them (about 255 KiB of text) take a large output pipe's worth per call.
inline constexpr std::size_t ReadFrames = 32;
// Text read from a command and not yet framed, held only while output
// dense with NULs would otherwise burst past the link's bound.
inline constexpr std::size_t MaxHeldText = ReadFrames * MaxOutputText;

class FrameQueue {
 public:
  // Until WriteFor says otherwise, frames go out with writev.
  explicit FrameQueue(FramePool& pool);
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;
  ~FrameQueue() = default;

  // Chooses, once and before anything is queued, how frames reach the
  // link's descriptor; what ChooseFrameWriter returns.
  int WriteFor(const LinkPolicy& policy, const WriteCalls& calls = SystemWriteCalls);

  // Queues one whole message (at most MaxMessageBytes). With alone set it
  // gets a frame to itself: the ping's answer must fill a 28-byte read.
  void Append(const std::uint8_t* message, std::uint32_t size, bool alone);

  // Reads at most about maxBytes of a command's output from fd into output
  // messages for unit: the bytes read, 0 at end, or -errno.
  //
  // The host hands each output text on NUL-terminated, so a NUL would hide
  // the rest of its message: the text is split there and the NUL dropped,
  // every other byte kept in order. Each NUL may cost a message header, so
  // text with NULs is framed only up to maxBytes of queue and the rest held
  // (Holding); while text is held no descriptor is read and the call frames
  // held text instead, returning how much of it it took.
  int ReadOutput(int fd, std::uint32_t unit, std::size_t maxBytes);

  // Frames held text into at most about maxBytes of queue; what it took.
  std::size_t FrameHeld(std::size_t maxBytes);
  bool Holding() const { return heldStart_ < held_.size(); }

  // Writes as much as fd takes without blocking: 0, or -errno on a hard
  // error (a full descriptor is not one).
  int Flush(int fd);

  // What the queue holds for its host, counting every frame whole however
  // little of it is used: a pong alone in its frame costs a frame's memory,
  // so a bound on this is a bound on memory and on messages alike.
  std::size_t PendingBytes() const { return frames_.Count() * sizeof(Frame); }
  bool Empty() const { return frames_.Empty() && !writer_->Carrying(); }
  void Clear();

 private:
  struct ReadPlan;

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

  FrameList frames_;
  std::unique_ptr<FrameWriter> writer_;
  std::vector<std::uint8_t> held_;
  std::size_t heldStart_ = 0;  // bytes of held_ already framed
  std::uint32_t heldUnit_ = 0;
};

}  // namespace qv::runner
