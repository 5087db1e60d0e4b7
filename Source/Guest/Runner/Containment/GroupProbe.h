// That a group can be made does not mean a process may be put into it, and
// not every kernel has cgroup.kill (5.14): the runner tries both once, on
// a throwaway child, before it trusts its runs to groups.
#pragma once

#include "Containment/RunGroup.h"

namespace qv::runner {

// Proves on `probe`, a run group just made by `recipe`, that a process can
// be put into such a group and killed there, and settles how programs get
// there: recipe.cloneInto stays set only when the kernel starts children
// in the group itself. 0, or -errno with a diagnostics line naming the
// step that failed.
int ProbeRunGroup(RunGroupRecipe& recipe, RunGroup& probe);

}  // namespace qv::runner
