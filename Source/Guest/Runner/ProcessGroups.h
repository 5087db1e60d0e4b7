// The runs of every event loop of the runner, by their shepherds, and the
// containment they all use (Containment.h).
//
// A kill for a unit may arrive on any link, so it must reach runs that other
// loops own. Each loop registers the shepherds it starts and reaps them only
// through here: a shepherd leaves the registry in the same locked step that
// reaps it, so a kill never signals a number that may already belong to
// someone else.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Containment.h"
#include "UniqueFd.h"

namespace qv::runner {

class ProcessGroups {
 public:
  // Chooses the containment; false with the reason when `mode` cannot be
  // had. Call before any thread starts.
  bool Configure(ContainmentMode mode, std::string& error);
  // "cgroup" or "subreaper": what runs are held by.
  const char* MechanismName() const;

  // A group for the next run, when runs get one (else empty).
  RunGroup MakeRunGroup() { return cgroups_.MakeRunGroup(); }
  void DropRunGroup(RunGroup& group);
  CgroupRoot& Cgroups() { return cgroups_; }

  void Add(pid_t shepherd, std::uint32_t unit, RunGroup&& group);

  // Ends every registered run of unit, running or left behind by a program
  // that ended on its own.
  void KillUnit(std::uint32_t unit);
  // Ends one run.
  void Kill(pid_t shepherd);

  // waitpid(pid, WNOHANG) for a child of the calling thread (pid -1: any of
  // them) that also forgets the reaped shepherd. Returns what waitpid does.
  pid_t Reap(pid_t pid, int& status);

  // Blocks until the given child of the calling thread ends, then forgets
  // it; its wait status (0 when another wait took it first).
  int ReapBlocking(pid_t pid);

 private:
  struct Entry {
    std::uint32_t unit = 0;
    std::string group;  // the run's group, when it has one
    std::string killPath;
  };

  // With the lock held.
  static void EndRun(pid_t shepherd, const Entry& entry);
  void Forget(pid_t shepherd, int status);

  CgroupRoot cgroups_;
  std::mutex mutex_;
  std::unordered_map<pid_t, Entry> runs_;
};

}  // namespace qv::runner
