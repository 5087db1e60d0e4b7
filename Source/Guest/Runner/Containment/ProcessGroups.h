// The runs of every event loop of the runner, by their groups or their
// shepherds, and the containment they all use (Containment.h).
//
// A kill for a unit may arrive on any link, so it must reach runs that other
// loops own. Each loop registers the runs it starts, under the unit they
// belong to (UnitKey). A run in a group is ended through its group, never
// by a process number, and leaves the registry once its group is empty. A shepherd is reaped only through here:
// it leaves the registry in the same locked step that reaps it, so a kill
// never signals a number that may already belong to someone else.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Containment/Containment.h"
#include "Containment/UnitKey.h"
#include "UniqueFd.h"

namespace qv::runner {

class ProcessGroups {
 public:
  // Chooses the containment; 0, or -errno when `mode` cannot be had (why
  // in a diagnostics line). maxProcesses: each run's process limit where
  // groups can have one (0: none); askedFor: given on the command line, so
  // its absence is said. Call before any thread starts.
  int Configure(ContainmentMode mode, std::uint64_t maxProcesses, bool askedFor);
  // "cgroup" or "subreaper": what runs are held by.
  const char* MechanismName() const;

  // Whether runs get groups of their own.
  bool RunsInGroups() const { return cgroups_.Valid(); }
  CgroupRoot& Cgroups() { return cgroups_; }

  // A run is registered before its program can run, so that a kill of its
  // unit from any link at any moment after its request was taken ends it: a
  // kill that comes while it starts is carried out as soon as it has.
  //
  // A run held by its group, registered with the group it is about to
  // start in: the key it is ended and forgotten by (forgotten at once when
  // it could not start). Started once its program is in the group.
  std::uint64_t AddGroupRun(UnitKey unit, const RunGroup& group);
  void GroupRunStarted(std::uint64_t key);
  void KillGroupRun(std::uint64_t key);
  // Forgets the run; whether any kill went through its group, which is
  // then not to be used again (CgroupRoot::GiveBack).
  bool ForgetGroupRun(std::uint64_t key);
  // A run under a shepherd, registered before the shepherd is forked: a
  // ticket, exchanged for the shepherd's pid once it runs, or forgotten
  // when it could not be started.
  std::uint64_t ExpectShepherd(UnitKey unit);
  void ShepherdStarted(std::uint64_t ticket, pid_t shepherd);
  void ForgetExpected(std::uint64_t ticket);

  // Ends every registered run of unit, running or left behind by a program
  // that ended on its own.
  void KillUnit(UnitKey unit);
  // Ends one run.
  void Kill(pid_t shepherd);

  // waitpid(pid, WNOHANG) for a child of the calling thread (pid -1: any of
  // them) that also forgets the reaped shepherd. Returns what waitpid does.
  pid_t Reap(pid_t pid, int& status);

  // Blocks until the given child of the calling thread ends, then forgets
  // it; its wait status (0 when another wait took it first).
  int ReapBlocking(pid_t pid);

 private:
  // Whether such a child has ended and waits to be reaped (true too when
  // the look fails, so that the wait itself says why).
  static bool AnyToReap(pid_t pid);

  struct GroupEntry {
    UnitKey unit;
    std::string path;  // its group
    // A kill went through the group, perhaps before its program was there.
    bool killed = false;
  };
  struct ExpectedShepherd {
    UnitKey unit;
    bool killed = false;  // a kill came before there was a shepherd to end
  };

  CgroupRoot cgroups_;
  std::mutex mutex_;
  std::unordered_map<pid_t, UnitKey> shepherds_;  // their units
  std::unordered_map<std::uint64_t, ExpectedShepherd> expected_;
  std::unordered_map<std::uint64_t, GroupEntry> groupRuns_;
  std::uint64_t nextKey_ = 1;  // for group runs and expected shepherds alike
};

}  // namespace qv::runner
