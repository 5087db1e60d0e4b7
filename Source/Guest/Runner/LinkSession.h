// One guest link as its loop holds it: the stream's descriptors and their
// epoll interests, the input not yet cut into frames, the output queue and
// the runs it started. Its session state moves only by the table in
// qv::link::VmSession.h; its kind's policy says what a session's end means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "EpollInterest.h"
#include "FrameQueue.h"
#include "LinkKind.h"
#include "UniqueFd.h"
#include "VmSession.h"

namespace qv::runner {

// Output queued for one host beyond which its commands' pipes are left
// unread, and the level at which reading resumes.
inline constexpr std::size_t LinkHighWater = std::size_t{256} * 1024;
inline constexpr std::size_t LinkLowWater = std::size_t{64} * 1024;
// One link's input buffer: room for whole frames and a partial one.
inline constexpr std::size_t LinkInputBytes = std::size_t{64} * 1024;

// One line on standard error about a link or run: the console log of a VM
// shows nothing else of what the runner sees.
void Diagnose(const char* format, unsigned long long id, const std::string& text);

struct Link {
  explicit Link(FramePool& pool) : out(pool) {}

  // One descriptor for both directions, or stdin and stdout.
  bool OneStream() const { return inFd == outFd; }

  std::uint64_t id = 0;
  const LinkPolicy* policy = &SocketPolicy;
  link::VmState state = link::VmState::AwaitingAttach;
  UniqueFd owned;  // the socket or device; stdio uses 0 and 1 unowned
  int inFd = -1;
  int outFd = -1;
  // Declared after `owned`, so they leave the epoll set before it closes.
  EpollInterest inInterest;
  EpollInterest outInterest;  // only when outFd differs from inFd
  std::vector<std::uint8_t> input;
  std::size_t inputUsed = 0;
  FrameQueue out;
  bool pipesPaused = false;  // the host reads slower than its commands write
  bool hungUp = false;       // the stream ended or failed; settled after the event
  std::vector<std::uint64_t> runs;
};

}  // namespace qv::runner
