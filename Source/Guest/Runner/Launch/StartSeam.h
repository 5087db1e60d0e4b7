// Where a test steps into a run's start: once its program (or the shepherd
// that starts it) runs, before the runner has finished starting it. Only a
// test's build of the runner sets one (Tests/GuestRunner/SeamedRunner.cpp),
// to widen that moment at will; the runner itself never does.
#pragma once

namespace qv::runner {

using StartSeam = void (*)();

// Set before any loop starts.
void SetStartSeam(StartSeam seam);
void AtStartSeam();

}  // namespace qv::runner
