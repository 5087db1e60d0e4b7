// What holds a run, its group or its shepherd, asked to end it, waited
// for, and given back: the steps of a run's life (RunLife.h) that reach
// past the run to ProcessGroups.
#pragma once

#include "Containment/ProcessGroups.h"
#include "Runs/RunTable.h"

namespace qv::runner {

// Kills what is left of the run: its group, or its shepherd while its
// number is still its own.
void KillRun(ProcessGroups& groups, Run& run);

// Waits for the run's program or shepherd, and for its group to empty
// (for a while: a stopping runner does not hang on a stuck group).
void CollectRun(ProcessGroups& groups, Run& run);

// Gives the run's group back for another run, once the run is done with.
void GiveBackGroup(ProcessGroups& groups, Run& run);

}  // namespace qv::runner
