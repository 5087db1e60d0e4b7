// put, get, and a run with options: each through the host's transfer
// library (qv/VMTransfer.h), with the same attach, private runner and
// Ctrl-C handling as a plain run.
#pragma once

#include "Options.h"

namespace vmcommand {

int PutCommand(const Options& options);
int GetCommand(const Options& options);
int RunWithOptionsCommand(const Options& options);

}  // namespace vmcommand
