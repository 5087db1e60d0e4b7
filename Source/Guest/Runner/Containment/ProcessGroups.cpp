#include "Containment/ProcessGroups.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "Base/Diagnostics.h"

namespace qv::runner {

namespace {

// Ends a group's runs; a kill that fails is told, since the run then ends
// only by itself or with the runner.
void KillGroupOrTell(const std::string& path) {
  const int result = KillRunGroup(path);
  if (result != 0) {
    DiagnoseRunner("cannot kill the runs in " + path + ": " + std::strerror(-result));
  }
}

}  // namespace

int ProcessGroups::Configure(ContainmentMode mode, std::uint64_t maxProcesses, bool askedFor) {
  if (mode == ContainmentMode::Subreaper) {
    return 0;
  }
  const int result = cgroups_.Open(maxProcesses, askedFor);
  if (result == 0) {
    return 0;
  }
  if (mode == ContainmentMode::Cgroup) {
    DiagnoseRunner(std::string("--containment cgroup: no run groups can be had here (") + std::strerror(-result) +
                   ")");
    return result;
  }
  // Auto: the shepherd alone holds every run just as surely; say so (why
  // the groups are missing is the line before), since a fork race is then
  // the shepherd's to win.
  DiagnoseRunner("runs held by their shepherds alone");
  return 0;
}

const char* ProcessGroups::MechanismName() const { return cgroups_.Valid() ? "cgroup" : "subreaper"; }

std::uint64_t ProcessGroups::ExpectShepherd(UnitKey unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t ticket = nextKey_++;
  expected_[ticket] = ExpectedShepherd{unit};
  return ticket;
}

void ProcessGroups::ShepherdStarted(std::uint64_t ticket, pid_t shepherd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = expected_.find(ticket);
  if (found == expected_.end()) {
    return;
  }
  shepherds_[shepherd] = found->second.unit;
  // Its end signals are blocked from the fork on (the runner blocks them
  // before any loop starts), so one sent now waits for it to take it.
  if (found->second.killed) {
    ::kill(shepherd, SIGTERM);
  }
  expected_.erase(found);
}

void ProcessGroups::ForgetExpected(std::uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  expected_.erase(ticket);
}

std::uint64_t ProcessGroups::AddGroupRun(UnitKey unit, const RunGroup& group) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t key = nextKey_++;
  groupRuns_[key] = GroupEntry{unit, group.path};
  return key;
}

void ProcessGroups::GroupRunStarted(std::uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = groupRuns_.find(key);
  // A kill written to the group before the program was cloned into it
  // found nothing there to end.
  if (found != groupRuns_.end() && found->second.killed) {
    KillGroupOrTell(found->second.path);
  }
}

void ProcessGroups::KillGroupRun(std::uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = groupRuns_.find(key);
  if (found != groupRuns_.end()) {
    found->second.killed = true;
    KillGroupOrTell(found->second.path);
  }
}

bool ProcessGroups::ForgetGroupRun(std::uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = groupRuns_.find(key);
  if (found == groupRuns_.end()) {
    return false;
  }
  const bool killed = found->second.killed;
  groupRuns_.erase(found);
  return killed;
}

void ProcessGroups::KillUnit(UnitKey unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : groupRuns_) {
    if (entry.second.unit == unit) {
      entry.second.killed = true;
      KillGroupOrTell(entry.second.path);
    }
  }
  for (const auto& entry : shepherds_) {
    if (entry.second == unit) {
      ::kill(entry.first, SIGTERM);
    }
  }
  for (auto& entry : expected_) {
    if (entry.second.unit == unit) {
      entry.second.killed = true;
    }
  }
}

void ProcessGroups::Kill(pid_t shepherd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shepherds_.count(shepherd) != 0) {
    ::kill(shepherd, SIGTERM);
  }
}

pid_t ProcessGroups::Reap(pid_t pid, int& status) {
  // Looked at before the lock is taken: every run's end also sends the main
  // thread a SIGCHLD, and it then mostly has nothing of its own to reap; had
  // it taken the lock anyway, the loop reaping that run would often wait
  // for it, a futex sleep and wake-up on the run's way to its exit message.
  if (!AnyToReap(pid)) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // __WNOTHREAD: each loop's thread reaps only the shepherds it started;
  // anything else that reaches the runner as subreaper goes to the main
  // thread.
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, WNOHANG | __WNOTHREAD);
  } while (reaped < 0 && errno == EINTR);
  if (reaped > 0) {
    shepherds_.erase(reaped);
  }
  return reaped;
}

bool ProcessGroups::AnyToReap(pid_t pid) {
  siginfo_t info{};
  const idtype_t which = pid < 0 ? P_ALL : P_PID;
  const id_t id = pid < 0 ? 0 : static_cast<id_t>(pid);
  while (::waitid(which, id, &info, WEXITED | WNOHANG | WNOWAIT | __WNOTHREAD) < 0) {
    if (errno != EINTR) {
      return true;
    }
  }
  return info.si_pid != 0;
}

int ProcessGroups::ReapBlocking(pid_t pid) {
  // Wait without the lock and without reaping (the number stays taken),
  // then reap and forget in one locked step, as Reap does.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | __WNOTHREAD) < 0) {
    if (errno != EINTR) {
      break;  // another wait took it first
    }
  }
  int status = 0;
  Reap(pid, status);
  return status;
}

}  // namespace qv::runner
