// The runner's process from its start to its exit status: what main
// composes once the command line is read.
#pragma once

#include "Serving/RunnerOptions.h"

namespace qv::runner {

// The runner's binary is also started as a spare shepherds' factory
// (Launch/ShepherdFactory.h) and as an operation's helper
// (Operations/OperationHelpers.h); when argv asks for one it becomes it,
// never returning. Call first: a factory keeps the socket it was given.
void BecomeHelperIfAsked(int argc, char** argv);

// Serves what options name until a stop signal (or, with --stdio, until
// the link and its commands are gone); returns the exit status. A failure
// to start is a diagnostics line and status 1.
int ServeRunner(const RunnerOptions& options);

}  // namespace qv::runner
