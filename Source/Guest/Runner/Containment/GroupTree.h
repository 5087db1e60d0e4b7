// Small stateless verbs on cgroup v2 groups, by path or by an open
// cgroup.events, that make no allocation and only async-signal-safe calls:
// the keeper, forked from a threaded runner, uses them as the runner does.
// Pools and watches live in their callers (Containment.h).
#pragma once

namespace qv::runner {

// What a group's cgroup.events says.
struct GroupState {
  bool readable = false;  // false: the group is gone or unreadable
  bool populated = false;
  bool frozen = false;
  // Fit to start a run in: there, empty and not frozen.
  bool Idle() const { return readable && !populated && !frozen; }
};

GroupState ReadGroupState(int events);

// Writes 1 to `group`/cgroup.kill: every process in it and below, at once.
void KillGroupAt(const char* group);

// Polls `group` until nothing runs in it or `milliseconds` pass; whether
// it is empty (a group that is gone is).
bool AwaitGroupEmptyAt(const char* group, int milliseconds);

// Removes `group` and every group below it, deepest first; whether it is
// gone. A populated group stays, and so does whatever lies deeper than
// MaxRemovedDepth.
inline constexpr int MaxRemovedDepth = 32;
bool RemoveGroupTree(const char* group);

}  // namespace qv::runner
