// The three actions, each through the library's exports only.
#pragma once

#include "Options.h"

namespace vmcommand {

int PingCommand(const Options& options);
int KillCommand(const Options& options);
int RunCommand(const Options& options);

}  // namespace vmcommand
