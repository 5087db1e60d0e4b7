// What the acceptor and its worker loops share, and how connections and
// freed descriptors pass between their threads without either touching the
// other's epoll set.
//
// The acceptor puts each connection in the least busy worker's inbox and
// wakes it through the inbox's eventfd. When accept runs out of
// descriptors the acceptor stops watching its listener and raises the
// gate's flag; the worker that closes a handed-over link lowers it and
// writes the gate's eventfd, and the acceptor, on its own thread, watches
// the listener again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ProcessGroups.h"
#include "UniqueFd.h"

namespace qv::runner {

// Opens a non-blocking eventfd; false with the reason in error.
bool OpenEventFd(UniqueFd& fd, std::string& error);
// Adds one to an eventfd's counter / takes its whole counter.
void SignalEventFd(int fd);
void DrainEventFd(int fd);

struct ListenerGate {
  std::atomic<bool> paused{false};  // out of descriptors until a link closes
  UniqueFd freed;                   // written when a paused listener may try again

  // A worker closed a handed-over link.
  void DescriptorFreed();
};

class WorkerInbox {
 public:
  bool Open(std::string& error) { return OpenEventFd(wake_, error); }
  int WakeFd() const { return wake_.Get(); }

  // The acceptor's side.
  void Push(int fd);
  std::size_t Links() const { return links_.load(); }

  // The worker's side.
  std::vector<int> TakeAll();
  void LinkClosed() { links_.fetch_sub(1); }

 private:
  std::mutex mutex_;
  std::vector<int> pending_;
  UniqueFd wake_;
  std::atomic<std::size_t> links_{0};  // handed to this worker and not yet closed
};

// What every loop of one runner shares.
struct RunnerShared {
  ProcessGroups groups;
  std::atomic<std::uint64_t> nextLinkId{1};
  UniqueFd stop;  // an eventfd in every worker's set, written once to stop them all
  ListenerGate gate;
};

}  // namespace qv::runner
