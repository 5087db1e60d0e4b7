// The stand-in driver's counters, read through a handle of the probe's own
// that is never attached.
#pragma once

#include <cstdint>
#include <string>

#include <WineHarness/ScriptedGuests.h>

// False with the reason when the device cannot be opened or asked.
bool ReadDriverCounts(DriverCounts* counts, std::string* error);

// Handles are closed by the platform after CloseHandle returns, so the
// driver may see the close a moment later: polls until the driver's count of
// open handles is `expected` or `milliseconds` pass; returns the last count
// read (UINT32_MAX when the driver could not be asked).
std::uint32_t AwaitOpenHandles(std::uint32_t expected, unsigned milliseconds);
