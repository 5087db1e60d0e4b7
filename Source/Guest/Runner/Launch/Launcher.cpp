#include "Launch/Launcher.h"

#include "Launch/GroupLauncher.h"
#include "Launch/ShepherdLauncher.h"
#include "Launch/ShepherdSpare.h"

namespace qv::runner {

std::unique_ptr<Launcher> MakeLauncher(ProcessGroups& groups) {
  if (groups.RunsInGroups()) {
    return std::make_unique<GroupLauncher>(groups);
  }
  return std::make_unique<ShepherdLauncher>(groups);
}

void ServeLaunchHelperIfAsked(int argc, char** argv) { ServeSpareFactoryIfAsked(argc, argv); }

}  // namespace qv::runner
