// What the runner's tests drive a runner with, all from the shared test
// support: real runner processes, and a host's end of the link that speaks
// the frames to them directly, so the runner is tested exactly as a host
// device drives it.
#pragma once

#include "FrameClient.h"
#include "protocol/WireFormat.h"
#include "HostMessages.h"
#include "LinkFrames.h"
#include "RunnerLauncher.h"
#include "TempDir.h"
