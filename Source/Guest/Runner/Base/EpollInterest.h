// What one event loop asks epoll for, kept as a wish and applied once per
// turn, as libuv's uv__io_t keeps pevents beside events.
//
// A watcher says what it wants (Want, Start, Stop) as often as it likes;
// the set issues epoll_ctl only for watchers whose wish changed, just before
// it waits, and no caller needs to know whether its descriptor is in the set
// yet. Wanting nothing takes the descriptor out of the set: a pipe whose
// writers are gone reports EPOLLHUP whatever it is asked for, so asking for
// nothing would spin the loop. Close leaves the set at once and must come
// before the descriptor is closed, so that no later turn touches a number
// that may belong to something else by then. A change epoll refuses is
// told as a diagnostics line (the watcher then waits for nothing).
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <vector>

#include "UniqueFd.h"

namespace qv::runner {

class EpollInterest;

class EpollSet {
 public:
  EpollSet() = default;
  EpollSet(const EpollSet&) = delete;
  EpollSet& operator=(const EpollSet&) = delete;

  // 0, or -errno.
  int Open();

  // Whether fd can be waited on at all (a regular file cannot): 0, or
  // -errno (-EPERM for a regular file).
  int CanWatch(int fd);

  // Applies every changed wish, then waits as epoll_wait does.
  int Wait(epoll_event* events, int capacity, int timeoutMilliseconds);

 private:
  friend class EpollInterest;
  void Queue(EpollInterest& interest);
  void Unqueue(EpollInterest& interest);

  UniqueFd epoll_;
  std::vector<EpollInterest*> changed_;
};

class EpollInterest {
 public:
  EpollInterest() = default;
  EpollInterest(const EpollInterest&) = delete;
  EpollInterest& operator=(const EpollInterest&) = delete;
  ~EpollInterest() { Close(); }

  // Names the descriptor and the token its events carry; wants nothing yet.
  void Init(EpollSet& set, int fd, std::uint64_t token);

  void Want(std::uint32_t events);
  void Start(std::uint32_t events) { Want(wanted_ | events); }
  void Stop(std::uint32_t events) { Want(wanted_ & ~events); }
  std::uint32_t Wanted() const { return wanted_; }

  // Leaves the set now; Init again to reuse.
  void Close();

 private:
  friend class EpollSet;
  void Apply(int epoll);

  EpollSet* set_ = nullptr;
  int fd_ = -1;
  std::uint64_t token_ = 0;
  std::uint32_t wanted_ = 0;
  std::uint32_t applied_ = 0;
  bool registered_ = false;
  bool queued_ = false;
};

}  // namespace qv::runner
