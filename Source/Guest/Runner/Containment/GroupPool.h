// Empty run groups kept for later runs: making and removing a group costs
// more than the spawn. A kept group is taken to have had a hostile tenant.
// It is kept only when its run is over with nothing left in it, and no kill
// went through it (after which some kernels SIGKILL every child cloned into
// it); it serves again only when nobody but the kernel and the runner
// touched its files since it was made (GroupChanges.h) and it is there,
// empty and not frozen as it is handed out. Anything else and it is killed
// and removed, never reset.
//
// What is already known settles a group's return, with no system call; the
// looks that must be made (one read of the changes for every group, one of
// the group's cgroup.events) are made when it is handed out, the read of
// cgroup.events off the lock. Thread-safe: every loop takes and returns.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "Containment/GroupChanges.h"
#include "Containment/RunGroup.h"

namespace qv::runner {

class GroupPool {
 public:
  // Keeps at most `limit` groups; 0, or -errno when their files cannot be
  // watched (then none is kept, and each run makes its own).
  int Open(std::size_t limit);

  // Starts watching a group the runner has just made and set up.
  void Watch(RunGroup& group);
  // A kept group fit to serve a run now, or an empty one when none is.
  RunGroup Take();
  // Takes back a run's group once its run is over; one that is not empty,
  // was killed, or is one too many to keep is killed and removed.
  // knownEmpty: the caller has just read that it is empty, so it is not
  // read again. killed: cgroup.kill was written to it, after which some
  // kernels (those with the fix of the race between fork and cgroup.kill
  // but not its follow-up, Debian 12's 6.1.176 among them) SIGKILL every
  // child cloned into it: every later run there would end at once.
  void Put(RunGroup&& group, bool knownEmpty, bool killed);
  // Kills what runs in a group and removes it; one that cannot be removed
  // yet is tried again later (RetryDoomed) or left to the keeper.
  void Discard(RunGroup&& group);
  void RetryDoomed();
  // Discards every kept group and tries the doomed once more.
  void Close();

 private:
  // A kept group off the pool that nothing touched; empty when none is left.
  RunGroup TakeUntouched();
  void RemoveOrDoom(const std::string& path);

  std::mutex mutex_;
  std::vector<RunGroup> kept_;        // empty groups, their descriptors open
  GroupChanges changes_;              // under mutex_
  std::vector<std::string> doomed_;  // discarded groups not yet removable; under mutex_
  std::size_t limit_ = 0;
};

}  // namespace qv::runner
