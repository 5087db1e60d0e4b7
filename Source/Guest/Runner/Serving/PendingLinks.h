// Connections accepted but not yet attached, held by the acceptor.
//
// A host's first frame is its attach record (AttachFrameBytes with the
// length word). Until all of it has arrived a connection holds that much
// and nothing more, for at most AttachDeadline, and at most a cap of them
// wait at once: one more past the cap, or a descriptor needed for a new
// connection, pushes out the oldest. So idle or hostile connections can
// neither grow the runner nor lock fresh hosts out. Once whole, the record
// travels with the connection to a worker, which judges it as the link's
// first frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "Base/EpollInterest.h"
#include "Links/HandOff.h"
#include "UniqueFd.h"

namespace qv::runner {

inline constexpr std::chrono::seconds AttachDeadline{5};
inline constexpr std::size_t MaxPendingLinks = 64;

class PendingLinks {
 public:
  using Clock = std::chrono::steady_clock;

  void Init(EpollSet& epoll, std::size_t cap) {
    epoll_ = &epoll;
    cap_ = cap == 0 ? 1 : cap;
  }

  // Takes a new connection, pushing out the oldest when at the cap.
  void Add(UniqueFd fd);
  // Reads what connection `id` sent. True when its attach record is whole:
  // then `ready` holds it and the connection, which leaves this table.
  bool OnInput(std::uint64_t id, HandedLink& ready);
  // Drops every connection whose deadline has passed.
  void Expire(Clock::time_point now);
  // Drops the oldest to free its descriptor; false when none waits.
  bool DropOldest();
  // The earliest deadline, or Clock::time_point::max() when none waits.
  Clock::time_point NextDeadline() const;
  std::size_t Size() const { return waiting_.size(); }

 private:
  struct Pending {
    std::uint64_t id = 0;
    Clock::time_point deadline;
    UniqueFd fd;
    // Declared after fd, so that it leaves the epoll set first.
    EpollInterest interest;
    std::size_t got = 0;
    AttachFrame head{};
  };

  void Drop(const std::deque<std::unique_ptr<Pending>>::iterator& at, const char* why);

  EpollSet* epoll_ = nullptr;
  std::size_t cap_ = MaxPendingLinks;
  std::deque<std::unique_ptr<Pending>> waiting_;  // oldest first
  std::uint64_t nextId_ = 1;
};

}  // namespace qv::runner
