// Runs held by shepherds (Shepherd.h): the way where the runner has no
// cgroups, and the fallback of a group launcher for a run that gets no
// group now. The loop's spare shepherd (ShepherdSpare.h) takes a plain
// run; a run whose start its settings change (another user, environment,
// directory or input) has a shepherd forked for it, which starts the
// program so.
#pragma once

#include <sys/types.h>

#include "Launch/Launcher.h"
#include "Launch/ShepherdSpare.h"

namespace qv::runner {

class ShepherdLauncher {
 public:
  explicit ShepherdLauncher(ProcessGroups& groups) : groups_(groups) {}

  // As Launcher::Start.
  int Start(const std::vector<std::string>& args, UnitKey unit, const LaunchSettings& settings,
            Launched& launched);

 private:
  // The run's shepherd, writing into `output` and `status`: the spare's,
  // else one forked for it; its pid, or -errno.
  pid_t StartShepherd(const std::vector<std::string>& args, const LaunchSettings& settings, int output,
                      int status);

  ProcessGroups& groups_;
  ShepherdSpare spares_;
};

}  // namespace qv::runner
