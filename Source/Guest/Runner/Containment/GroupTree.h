// Small stateless verbs on cgroup v2 groups, by path or by an open
// cgroup.events, that make no allocation and only async-signal-safe calls:
// the keeper, forked from a threaded runner, uses them as the runner does.
// Each returns 0 or -errno. Pools and watches live in their callers
// (GroupPool.h).
#pragma once

namespace qv::runner {

// What a group's cgroup.events says.
struct GroupState {
  bool populated = false;
  bool frozen = false;
};

// Reads the cgroup.events open at `events` (a read from the start, which
// also re-arms its EPOLLPRI); -ENODATA when it says nothing (the group is
// being removed).
int ReadGroupState(int events, GroupState& state);
// 0 when the group is there, empty and not frozen: fit to start a run in
// (a clone into a frozen group sleeps in the kernel until it is thawed).
// -EBUSY when something runs there, -EAGAIN when it is frozen.
int GroupIdle(int events);

// Writes 1 to `group`/cgroup.kill: every process in it and below, at once.
int KillGroupAt(const char* group);

// Polls `group` until nothing runs in it (0; a group that is gone is
// empty) or `milliseconds` pass (-ETIMEDOUT).
int AwaitGroupEmptyAt(const char* group, int milliseconds);

// Removes `group` and every group below it, deepest first; 0 once it is
// gone. A populated group stays (-EBUSY), and so does whatever lies deeper
// than MaxRemovedDepth.
inline constexpr int MaxRemovedDepth = 32;
int RemoveGroupTree(const char* group);

}  // namespace qv::runner
