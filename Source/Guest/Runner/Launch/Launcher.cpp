#include "Launch/Launcher.h"

#include "Launch/GroupLauncher.h"
#include "Launch/ShepherdLauncher.h"
#include "Launch/ShepherdSpare.h"

namespace qv::runner {

Launcher::Launcher(ProcessGroups& groups) {
  if (groups.RunsInGroups()) {
    inGroups_ = std::make_unique<GroupLauncher>(groups);
  } else {
    underShepherds_ = std::make_unique<ShepherdLauncher>(groups);
  }
}

Launcher::~Launcher() = default;

int Launcher::Start(const std::vector<std::string>& args, UnitKey unit, const LaunchSettings& settings,
                    Launched& launched) {
  if (inGroups_ != nullptr) {
    return inGroups_->Start(args, unit, settings, launched);
  }
  return underShepherds_->Start(args, unit, settings, launched);
}

void ServeLaunchHelperIfAsked(int argc, char** argv) { ServeSpareFactoryIfAsked(argc, argv); }

}  // namespace qv::runner
