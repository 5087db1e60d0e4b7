// How the runner keeps everything a run starts from outliving the run.
//
// Where the runner may create cgroup v2 groups (the guest mounts cgroup2; a
// host's root with a writable v2 tree), each run's program starts in a
// group of its own, as the serving loop's own child: nothing stands between
// the runner and the program, so a run costs what a spawn costs. Whatever
// the program starts stays in its group, whatever session, process group or
// parent it later has; cgroup.kill ends the whole group at once, so a run
// that forks faster than it can be killed one by one still ends, and the
// run is over once the group is empty (cgroup.events). Groups hang under
// one group per runner, `<the runner's own group>/qv-runner.<pid>`, and are
// kept for later runs once empty (GroupPool.h, which says when a kept group
// may serve again). A keeper process (Keeper.h) waits for the runner's end
// however it comes, SIGKILL included, and then kills the runner's whole
// group and removes it.
//
// The pieces: where the groups go (CgroupMount.h), the verbs on a group's
// files (GroupFiles.h, GroupTree.h), one run's group (RunGroup.h), the
// probe (GroupProbe.h), the process limit (ProcessLimits.h), the pool and
// the keeper; CgroupRoot composes them.
//
// Elsewhere every run has a shepherd (Shepherd.h): a child subreaper tied
// to the runner by PR_SET_PDEATHSIG. It needs nothing but fork and /proc, so
// it works on any host, as root or not, and as the guest's first program.
// It meets the same promises at the price of a process per run.
//
// A program that moves itself into another group (only a writer of the
// cgroup tree can) leaves its run's containment; moved into a kept group,
// it is found and killed before that group serves again.
//
//   auto        a group per run when one can be made, else the shepherd
//   cgroup      a group per run, or the runner does not start
//   subreaper   the shepherd
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Containment/GroupPool.h"
#include "Containment/Keeper.h"
#include "Containment/RunGroup.h"

namespace qv::runner {

enum class ContainmentMode { Auto, Cgroup, Subreaper };

// Parses auto|cgroup|subreaper; false for anything else.
bool ParseContainmentMode(const std::string& text, ContainmentMode& mode);

class CgroupRoot {
 public:
  CgroupRoot() = default;
  CgroupRoot(const CgroupRoot&) = delete;
  CgroupRoot& operator=(const CgroupRoot&) = delete;
  ~CgroupRoot();

  // Makes the runner's group and proves a process can be moved into a
  // group under it and killed there; 0, or -errno with a diagnostics line
  // naming the step that failed. maxProcesses: each run group's pids.max
  // where the pids controller can be had (0: none); tellLimits: say so when
  // it cannot. Call before any thread starts.
  int Open(std::uint64_t maxProcesses = 0, bool tellLimits = false);
  bool Valid() const { return !recipe_.parent.empty(); }

  // An empty group for one run, kept from an earlier run or made now;
  // empty when none can be made (said in a diagnostics line), and the run
  // is then held by a shepherd.
  RunGroup TakeRunGroup();
  // Takes back a run's group once its run is over (GroupPool::Put).
  void GiveBack(RunGroup&& group, bool knownEmpty = false, bool killed = false);

  // The keeper's pidfd, readable once it has ended; -1 without one.
  int KeeperExitWatch() const { return keeper_.ExitWatch(); }
  // Starts another keeper when this one has ended (a run may kill it);
  // 0, or -errno when none could be started.
  int ReplaceEndedKeeper();

 private:
  // A new run group, watched; 0 or -errno.
  int NewRunGroup(RunGroup& group);
  void Close();

  RunGroupRecipe recipe_;  // its parent: the runner's group; empty without groups
  std::atomic<std::uint64_t> nextGroup_{1};  // every loop makes groups
  GroupPool pool_;
  Keeper keeper_;
};

}  // namespace qv::runner
