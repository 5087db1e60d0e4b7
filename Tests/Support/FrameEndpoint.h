// Kept so that suites written before the shared link peer still build; new
// code includes GuestEndpoint.h, LinkFrames.h and TempDir.h directly.
#pragma once

#include "GuestEndpoint.h"
#include "LinkFrames.h"
#include "TempDir.h"
