// What the acceptor and its worker loops share, and how connections and
// freed descriptors pass between their threads without either touching the
// other's epoll set.
//
// The acceptor puts each connection, once its attach record is in, in the
// least busy worker's inbox and wakes it through the inbox's eventfd. When
// accept fails even after the acceptor shed what it could, it stops
// watching its listener for a moment and raises the gate's flag; a worker
// that closes a handed-over link lowers it early and writes the gate's
// eventfd, and the acceptor, on its own thread, watches the listener again.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "LinkFrame.h"
#include "Base/EventFd.h"
#include "Containment/PeerKills.h"
#include "Containment/ProcessGroups.h"
#include "UniqueFd.h"
#include "transport/AttachRequest.h"

namespace qv::runner {

// A host's first frame as it travels: the length word and the attach record.
inline constexpr std::size_t AttachFrameBytes = link::FrameLengthBytes + AttachRequestBytes;
using AttachFrame = std::array<std::uint8_t, AttachFrameBytes>;

// A connection whose attach record has arrived whole, on its way to a worker.
struct HandedLink {
  UniqueFd fd;
  AttachFrame head{};
};

struct ListenerGate {
  std::atomic<bool> paused{false};  // out of descriptors; retrying soon or when a link closes
  UniqueFd freed;                   // written when a paused listener may try again

  // A worker closed a handed-over link.
  void DescriptorFreed();
};

class WorkerInbox {
 public:
  // 0, or -errno.
  int Open() { return OpenEventFd(wake_); }
  int WakeFd() const { return wake_.Get(); }

  // The acceptor's side.
  void Push(HandedLink link);
  std::size_t Links() const { return links_.load(); }

  // The worker's side.
  std::vector<HandedLink> TakeAll();
  void LinkClosed() { links_.fetch_sub(1); }

 private:
  std::mutex mutex_;
  std::vector<HandedLink> pending_;
  UniqueFd wake_;
  std::atomic<std::size_t> links_{0};  // handed to this worker and not yet closed
};

// What every loop of one runner shares.
struct RunnerShared {
  ProcessGroups groups;
  // A root runner starts the runs of a peer of another uid as that peer
  // (RunCredentials.h), unless told to run them as itself.
  bool runsAsPeers = false;
  std::atomic<std::uint64_t> nextLinkId{1};
  UniqueFd stop;  // an eventfd in every worker's set, written once to stop them all
  ListenerGate gate;
  PeerKills peers;  // the guest's other runners, when --peer-dir names them
};

}  // namespace qv::runner
