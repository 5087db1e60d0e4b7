#include "ProcessGroups.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

namespace qv::runner {

void ProcessGroups::Add(pid_t leader, std::uint32_t unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  units_[leader] = unit;
}

void ProcessGroups::KillUnit(std::uint32_t unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : units_) {
    if (entry.second == unit) {
      ::kill(-entry.first, SIGKILL);
    }
  }
}

pid_t ProcessGroups::Reap(pid_t pid, int& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // __WNOTHREAD: each loop's thread reaps only the children it started; the
  // leftovers that reach the runner as subreaper go to the main thread.
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, WNOHANG | __WNOTHREAD);
  } while (reaped < 0 && errno == EINTR);
  if (reaped > 0) {
    units_.erase(reaped);
  }
  return reaped;
}

void ProcessGroups::ReapBlocking(pid_t pid) {
  {
    // Leaving before the reap is always safe: the number stays taken until
    // the reap.
    std::lock_guard<std::mutex> lock(mutex_);
    units_.erase(pid);
  }
  while (::waitpid(pid, nullptr, __WNOTHREAD) < 0 && errno == EINTR) {
  }
}

}  // namespace qv::runner
