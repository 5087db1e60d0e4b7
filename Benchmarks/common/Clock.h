// The one clock every benchmark reads: monotonic, in seconds.
#pragma once

#include <ctime>

namespace qvbench {

inline double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace qvbench
