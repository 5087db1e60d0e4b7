// What touched a kept group's files besides the kernel and the runner.
//
// A run may write to its own group (as root in the guest it may write to
// any group): a limit (pids.max, memory.max...), cgroup.freeze, a file's
// mode or owner, a group of its own below. Whatever it set would hold for
// the next run handed that group, and the files a group has depend on which
// controllers are enabled, so listing and resetting them is never done.
// Instead one inotify instance watches every run group's directory, and a
// group whose files anybody but the kernel or the runner changed is never
// handed out again. What the runner itself writes is left out by name:
// cgroup.kill (it empties a group) and cgroup.procs / cgroup.threads (a
// process moved in shows as a populated group, which is checked apart); so
// are the files only the kernel changes (cgroup.events, *.events). The
// runner sets its own limits before it starts watching a group.
//
// Changes are read when a kept group is about to serve (Collect), all of
// them since the last look in one read: a change made before that moment
// is seen, whichever group it touched and whenever the group came back.
//
// Not thread-safe: its owner (GroupPool) calls it under its lock.
#pragma once

#include <string>
#include <unordered_map>

#include "UniqueFd.h"

namespace qv::runner {

class GroupChanges {
 public:
  // 0, or -errno when no watch can be had; then no group is ever reused.
  int Open();
  bool Valid() const { return fd_.Valid(); }

  // Starts watching a group's directory: its watch, or -1 when it cannot
  // be watched (then it is not reused either).
  int Watch(const std::string& path);
  void Forget(int watch);

  // Takes in what happened since the last call; 0, or -errno when the
  // changes cannot be read (then every group counts as touched).
  int Collect();
  // Whether anything but the kernel and the runner touched the group (or
  // the watch was lost); true for -1.
  bool Touched(int watch) const;

 private:
  void OnEvent(int watch, unsigned mask, const char* name);
  void TrustNone();

  UniqueFd fd_;
  std::unordered_map<int, bool> touched_;  // every watched group, kept or running
};

}  // namespace qv::runner
