#include "ProcessGroups.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace qv::runner {

bool ProcessGroups::Configure(ContainmentMode mode, std::string& error) {
  if (mode == ContainmentMode::Subreaper) {
    return true;
  }
  std::string why;
  if (cgroups_.Open(why)) {
    return true;
  }
  if (mode == ContainmentMode::Cgroup) {
    error = "--containment cgroup: " + why;
    return false;
  }
  // Auto: the shepherd alone holds every run just as surely; say why the
  // groups are missing, since a fork race is then the shepherd's to win.
  std::fprintf(stderr, "qv-guest-runner: runs held by their shepherds alone (%s)\n", why.c_str());
  return true;
}

const char* ProcessGroups::MechanismName() const { return cgroups_.Valid() ? "cgroup" : "subreaper"; }

void ProcessGroups::DropRunGroup(RunGroup& group) {
  group.procs.Reset();
  CgroupRoot::RemoveRunGroup(group.path);
}

void ProcessGroups::Add(pid_t shepherd, std::uint32_t unit, RunGroup&& group) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = runs_[shepherd];
  entry.unit = unit;
  entry.group = std::move(group.path);
  entry.killPath = std::move(group.killPath);
}

void ProcessGroups::EndRun(pid_t shepherd, const Entry& entry) {
  // The group first, from here: it holds even if the program has stopped
  // or killed its shepherd. Then the shepherd, for whatever left the group.
  if (!entry.killPath.empty()) {
    CgroupRoot::KillRunGroup(entry.killPath);
  }
  ::kill(shepherd, SIGTERM);
}

void ProcessGroups::KillUnit(std::uint32_t unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : runs_) {
    if (entry.second.unit == unit) {
      EndRun(entry.first, entry.second);
    }
  }
}

void ProcessGroups::Kill(pid_t shepherd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = runs_.find(shepherd);
  if (found != runs_.end()) {
    EndRun(found->first, found->second);
  }
}

void ProcessGroups::Forget(pid_t shepherd, int status) {
  auto found = runs_.find(shepherd);
  if (found == runs_.end()) {
    return;
  }
  // A shepherd removes its group on its way out; one killed outright
  // cannot, and whatever it held has been killed with the group.
  if (!found->second.group.empty() && WIFSIGNALED(status)) {
    CgroupRoot::RemoveRunGroup(found->second.group);
  }
  runs_.erase(found);
}

pid_t ProcessGroups::Reap(pid_t pid, int& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // __WNOTHREAD: each loop's thread reaps only the shepherds it started;
  // anything else that reaches the runner as subreaper goes to the main
  // thread.
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, WNOHANG | __WNOTHREAD);
  } while (reaped < 0 && errno == EINTR);
  if (reaped > 0) {
    Forget(reaped, status);
  }
  return reaped;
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
