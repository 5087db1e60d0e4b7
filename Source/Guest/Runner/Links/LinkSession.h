// One guest link as its loop holds it: the stream's descriptors and their
// epoll interests, the input not yet cut into frames and the output queue
// (its runs are the RunSet's, by the link's id). Its session state moves only by the table in
// qv::link::VmSession.h; its kind's policy says what a session's end means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Base/Diagnostics.h"
#include "Base/EpollInterest.h"
#include "Links/FrameQueue.h"
#include "Links/InputSpin.h"
#include "Links/LinkKind.h"
#include "Operations/LinkTransfers.h"
#include "Containment/UnitKey.h"
#include "Launch/RunCredentials.h"
#include "UniqueFd.h"
#include "VmSession.h"

namespace qv::runner {

// What one link may hold, so that no host, however it behaves, grows the
// runner by more than a small fixed amount per link:
//  - its input: LinkInputBytes, room for two whole frames;
//  - its output queue, counted in whole frames (FrameQueue::PendingBytes):
//    at LinkHighWater its input and its commands' pipes are left unread
//    until the host has taken the queue below LinkLowWater. One step may go
//    past the mark by what it adds at once: one read of a command's output
//    (ReadOutput reads no more than the room left, give or take a frame)
//    or the answer to one host message;
//  - output text with NULs not yet framed (at most MaxHeldText, one read):
//    each NUL may cost a message header, so such text is framed only up to
//    the mark and the rest waits, unframed, for the host to take the queue;
//  - on a device link, the one buffer its writes are copied into.
// So a link's own memory stays under LinkBoundBytes (about 680 KiB); a
// loop's pool of spare frames (at most 16, 128 KiB) is shared by its links.
inline constexpr std::size_t LinkHighWater = std::size_t{256} * 1024;
inline constexpr std::size_t LinkLowWater = std::size_t{64} * 1024;
inline constexpr std::size_t LinkInputBytes = 2 * (FrameLengthBytes + MaxMessageBytes);
inline constexpr std::size_t LinkStepFrames = 10;
inline constexpr std::size_t LinkBoundBytes =
    LinkInputBytes + LinkHighWater + LinkStepFrames * sizeof(Frame) + MaxHeldText + DeviceWriteBytes;

// The owner of the units of a peer whose runs start as itself
// (RunCredentials.h): its uid's own, apart from the guest's (0).
inline constexpr std::uint64_t PeerUnitScopeBit = std::uint64_t{1} << 63;
inline std::uint64_t PeerUnitScope(uid_t uid) { return PeerUnitScopeBit | uid; }

struct Link {
  explicit Link(FramePool& pool) : out(pool) {}

  // One descriptor for both directions, or stdin and stdout.
  bool OneStream() const { return inFd == outFd; }
  // Whose runs a unit number names on this link (UnitKey.h): the
  // guest's, or a peer's own when its runs are its own (RunCredentials.h).
  UnitKey UnitOf(std::uint32_t unit) const { return UnitKey{unit, runAs.change ? PeerUnitScope(runAs.uid) : 0}; }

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
  bool hungUp = false;       // the stream ended or failed; settled after the event
  RunCredentials runAs;  // whose its runs are; !change: the runner's
  LinkTransfers transfers;  // its host's puts and staged inputs, until they end
  InputSpin spin;           // whether to poll for a transfer's next step
};

}  // namespace qv::runner
