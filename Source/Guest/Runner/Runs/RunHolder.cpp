#include "Runs/RunHolder.h"

namespace qv::runner {
namespace {

// How long a stopping runner waits for a killed run's group to empty.
constexpr int EndGraceMilliseconds = 2000;

}  // namespace

void KillRun(ProcessGroups& groups, Run& run) {
  if (run.InGroup()) {
    groups.KillGroupRun(run.groupKey);
  } else if (!run.reaped) {
    groups.Kill(run.pid);
  }
}

void CollectRun(ProcessGroups& groups, Run& run) {
  if (!run.reaped) {
    run.reapedStatus = groups.ReapBlocking(run.pid);
    run.reaped = true;
  }
  if (run.InGroup()) {
    (void)AwaitGroupEmpty(run.group.path, EndGraceMilliseconds);
  }
}

void GiveBackGroup(ProcessGroups& groups, Run& run) {
  if (run.groupKey == 0) {
    return;
  }
  const bool killed = groups.ForgetGroupRun(run.groupKey);
  run.groupKey = 0;
  // With nothing left, its events were last read empty: an exit path that
  // already read them once need not again.
  groups.Cgroups().GiveBack(std::move(run.group), !run.exitWatch.Valid(), killed);
}

}  // namespace qv::runner
