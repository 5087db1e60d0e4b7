// One run's cgroup v2 group, and the verbs the run uses on it. Made here
// (MakeRunGroup), kept between runs by the pool (GroupPool.h).
#pragma once

#include <cstdint>
#include <string>

#include "UniqueFd.h"

namespace qv::runner {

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
  bool Valid() const { return (dir.Valid() || procs.Valid()) && events.Valid(); }
};

// How the runner makes its run groups.
struct RunGroupRecipe {
  std::string parent;           // the runner's own group
  bool cloneInto = false;       // programs start in their groups (CloneIntoGroup.h)
  std::uint64_t processMax = 0;  // each group's pids.max; 0: none set
};

// Makes `parent`/run.<number> with the recipe's settings and opens it;
// 0, or -errno with nothing left behind.
int MakeRunGroup(const RunGroupRecipe& recipe, std::uint64_t number, RunGroup& group);
// Opens what puts a program into the group, as the recipe says; 0 or -errno.
int OpenRunGroupEntry(const RunGroupRecipe& recipe, RunGroup& group);

// Kills every process in the group at `path` at once; 0 or -errno.
int KillRunGroup(const std::string& path);
// When anything runs in the group just past its program's reap: a
// descriptor of its cgroup.events, which signals EPOLLPRI when that changes
// (read it again to re-arm). Else empty.
UniqueFd WatchWhilePopulated(const RunGroup& group);
// Reads such a watch again: whether the group is still populated (a group
// that cannot be read is not).
bool StillPopulated(int events);
// Polls until the group at `path` is empty (0) or `milliseconds` pass
// (-ETIMEDOUT).
int AwaitGroupEmpty(const std::string& path, int milliseconds);

}  // namespace qv::runner
