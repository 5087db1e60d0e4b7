// What a host's run request starts: its command, or an operation the
// runner serves itself (TransferWire.h), whose steps are answered at once
// and whose get, list and run with options become runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Launch/Launcher.h"
#include "Links/HostMessage.h"
#include "Links/LinkSession.h"
#include "Runs/RunSet.h"

namespace qv::runner {

// Starts `args` for the link's unit, as the link's runs run unless
// `settings` names other credentials.
void StartRun(Link& link, RunSet& runs, std::uint32_t unit, const std::vector<std::string>& args,
              LaunchSettings settings);

// A run request whose program names an operation.
void ServeOperation(Link& link, RunSet& runs, const HostMessage& message);

}  // namespace qv::runner
