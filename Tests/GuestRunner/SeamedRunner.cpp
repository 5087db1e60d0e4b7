// The runner with its start seam set (StartSeam.h): each run's start is
// held open for StartHold once its program runs, before the runner has
// finished starting it, so that a test can act in that moment at will.
#include <chrono>
#include <thread>

#include "Launch/StartSeam.h"

namespace {

constexpr std::chrono::milliseconds StartHold{1000};

void HoldTheStart() { std::this_thread::sleep_for(StartHold); }

// Before main, and so before any of the runner's threads.
const bool seamSet = [] {
  qv::runner::SetStartSeam(&HoldTheStart);
  return true;
}();

}  // namespace
