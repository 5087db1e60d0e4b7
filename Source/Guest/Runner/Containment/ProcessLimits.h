// A process limit of each run's own (pids.max in its group), so that one
// run's fork storm cannot take the other runs' share of the guest's
// processes. Needs the pids controller delegated down to the run groups.
#pragma once

#include <string>

#include "Containment/CgroupMount.h"

namespace qv::runner {

// Enables the pids controller for the groups below `runnerGroup`, a child
// of `parent`. 0, or -errno when it cannot be had; then, when `tell`, a
// diagnostics line says that runs get no limit of their own, and why.
int EnableProcessLimits(const ParentGroup& parent, const std::string& runnerGroup, bool tell);

}  // namespace qv::runner
