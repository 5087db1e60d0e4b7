// Whether a link's loop polls for a while before it sleeps. A
// put is one round trip per data step, and the host's next step follows
// its answer within microseconds (it reads, escapes and sends); sleeping
// in epoll_wait and being woken for it cost the loop and the host's send
// more than that (perf of a put: the loop's epoll_wait and the wake-up in
// the host's send were near a quarter of each step). So after answering
// while a transfer is open, the loop polls all its sources (epoll with no
// wait) for at most Window before it sleeps, where that pays: only with more
// than one CPU to run on (else the host could not run while it polls),
// and, after polls that caught nothing, not again for 1, 2, 4 ... up to
// MaxRest answers: a host held up once (a busy machine) loses one poll, a
// host that is slower (a VM's port) costs one poll in MaxRest answers.
// Whatever else the loop serves is polled as well, so nothing waits on
// the poll.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv::runner {

class InputSpin {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds Window{50};
  static constexpr std::uint32_t MaxRest = 64;

  // Whether to poll after this answer; if so, until when.
  bool Begin(Clock::time_point& until);
  // A poll caught the next step.
  void Caught() { nextRest_ = 1; }
  // A poll until its end caught nothing: the next polls wait twice as
  // many answers as the last, up to MaxRest.
  void Missed();

 private:
  std::uint32_t rest_ = 0;      // answers until the next poll
  std::uint32_t nextRest_ = 1;  // after the next miss
};

}  // namespace qv::runner
