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
// kept for later runs once empty: making and removing a group costs more
// than the spawn. A kept group is taken to have had a hostile tenant: it
// goes back to the pool only empty, not frozen and with no file changed by
// anyone but the kernel and the runner (GroupChanges.h), and it is looked
// at again, empty and not frozen, when it is handed out; anything else and
// it is killed and removed. A keeper process (Keeper.h) waits for the
// runner's end however it comes, SIGKILL included, and then kills the
// runner's whole group and removes it.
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
#include <mutex>
#include <string>
#include <vector>

#include "Containment/GroupChanges.h"
#include "Containment/Keeper.h"
#include "UniqueFd.h"

namespace qv::runner {

enum class ContainmentMode { Auto, Cgroup, Subreaper };

// Parses auto|cgroup|subreaper; false for anything else.
bool ParseContainmentMode(const std::string& text, ContainmentMode& mode);

// One run's group: open to put the program there and to read whether
// anything runs there, and its paths; empty when the run has none. The two
// descriptors stay open while the group is kept for later runs (opening
// them costs a path walk each, on the short command's way); cgroup.kill is
// opened only to end a run.
struct RunGroup {
  UniqueFd dir;     // to start the program there, where the kernel can (CloneIntoGroup.h)
  UniqueFd procs;   // else for the program to move itself there
  UniqueFd events;  // its cgroup.events
  int watch = -1;   // its directory's watch (GroupChanges.h)
  std::string path;
  std::string killPath;
  bool Valid() const { return (dir.Valid() || procs.Valid()) && events.Valid(); }
};

class CgroupRoot {
 public:
  CgroupRoot() = default;
  CgroupRoot(const CgroupRoot&) = delete;
  CgroupRoot& operator=(const CgroupRoot&) = delete;
  ~CgroupRoot();

  // Makes the runner's group and proves a process can be moved into a
  // group under it and killed there; false with the reason otherwise.
  // maxProcesses: each run group's pids.max where the pids controller can
  // be had (0: none). Call before any thread starts.
  bool Open(std::string& error, std::uint64_t maxProcesses = 0);
  bool Valid() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }

  // Whether runs get a process limit of their own; why not when asked for.
  bool LimitsProcesses() const { return limitsProcesses_; }
  const std::string& ProcessLimitProblem() const { return processLimitProblem_; }

  // An empty group for one run, kept from an earlier run or made now;
  // empty when none can be made, and the run is then held by a shepherd.
  RunGroup TakeRunGroup();
  // Takes back a run's group once it is empty, for a later run; one that
  // is not, one whose files were changed, one that was killed, or one too
  // many to keep is killed and removed. knownEmpty: the caller has just
  // read that it is empty, so it is not read again (a freeze shows as a
  // changed file). killed: cgroup.kill was written to it, after which some
  // kernels (those with the fix of the race between fork and cgroup.kill
  // but not its follow-up, Debian 12's 6.1.176 among them) SIGKILL every
  // child cloned into it: every later run there would end at once.
  void GiveBack(RunGroup&& group, bool knownEmpty = false, bool killed = false);

  // The keeper's pidfd, readable once it has ended; -1 without one.
  int KeeperExitWatch() const { return keeper_.ExitWatch(); }
  // Starts another keeper when this one has ended (a run may kill it);
  // false with why when none could be started.
  bool ReplaceEndedKeeper(std::string& error);

  // Kills every process in a run's group at once.
  static void KillRunGroup(const std::string& killPath);
  // When anything runs in the group: a descriptor of its cgroup.events,
  // which signals EPOLLPRI when that changes (read it again to re-arm).
  // Else empty.
  static UniqueFd WatchWhilePopulated(const RunGroup& group);
  // Reads such a watch again: whether the group is still populated.
  static bool StillPopulated(int events);
  // Polls until the group is empty or `milliseconds` pass; whether it is.
  static bool AwaitEmpty(const std::string& path, int milliseconds);

 private:
  // StillPopulated, read right after the group's program was reaped.
  static bool PopulatedPastExit(int events);
  RunGroup MakeRunGroup();
  // Opens what puts a program into the group; false with errno set.
  bool OpenEntry(RunGroup& group) const;
  // Whether a kept group may serve a run: untouched, and (unless known)
  // empty and not frozen. Under poolMutex_.
  bool FitForRun(const RunGroup& group, bool knownEmpty) const;
  // Kills what runs in a group and removes it; one that cannot be removed
  // yet is tried again later.
  void Discard(RunGroup&& group);
  void RemoveOrDoom(const std::string& path);
  void RetryDoomed();
  // Enables the pids controller for the run groups; false when it cannot.
  // parentIsRoot: the runner's parent group is the tree's root.
  bool EnableProcessLimits(const std::string& parent, bool parentIsRoot, std::string& why);
  // Proves a process can be moved into a run group here and killed there.
  bool Probe(std::string& error);
  void Close();

  std::string path_;  // the runner's group; empty without groups
  std::atomic<std::uint64_t> nextGroup_{1};  // every loop makes groups
  std::mutex poolMutex_;
  std::vector<RunGroup> pool_;  // empty groups, their descriptors open
  GroupChanges changes_;        // under poolMutex_
  std::vector<std::string> doomed_;  // discarded groups not yet removable; under poolMutex_
  std::size_t poolLimit_ = 0;   // set by Open from the descriptor limit
  bool cloneInto_ = false;      // programs start in their groups (CloneIntoGroup.h)
  std::uint64_t maxProcesses_ = 0;
  bool limitsProcesses_ = false;  // each run group has pids.max = maxProcesses_
  std::string processLimitProblem_;
  Keeper keeper_;
};

}  // namespace qv::runner
