#include "Links/InputSpin.h"

#include <sched.h>

namespace qv::runner {
namespace {

bool ManyCpus() {
  static const bool many = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
  }();
  return many;
}

}  // namespace

bool InputSpin::Begin(Clock::time_point& until) {
  if (!ManyCpus()) {
    return false;
  }
  if (rest_ > 0) {
    --rest_;
    return false;
  }
  until = Clock::now() + Window;
  return true;
}

void InputSpin::Missed() {
  rest_ = nextRest_;
  nextRest_ = nextRest_ * 2 > MaxRest ? MaxRest : nextRest_ * 2;
}

}  // namespace qv::runner
