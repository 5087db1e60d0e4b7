// Runs in cgroup v2 groups of their own (Containment.h): the program is
// started in its group as the calling thread's own child, with nothing
// between the runner and it; its pidfd tells its end, its group's events
// that nothing of it is left. A run that gets no group now (out of memory,
// a limit on groups) is held by a shepherd instead.
#pragma once

#include "Launch/Launcher.h"
#include "Launch/ShepherdLauncher.h"

namespace qv::runner {

class GroupLauncher {
 public:
  explicit GroupLauncher(ProcessGroups& groups) : groups_(groups), fallback_(groups) {}

  // As Launcher::Start.
  int Start(const std::vector<std::string>& args, UnitKey unit, const LaunchSettings& settings,
            Launched& launched);

 private:
  ProcessGroups& groups_;
  ShepherdLauncher fallback_;
};

}  // namespace qv::runner
