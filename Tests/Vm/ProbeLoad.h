// Figures for scripts/vm/bench, one line each, for a script to read: the
// ping round trip through the library, and the output rate of runs on many
// handles at once, timed from their first output byte to their last, as the
// bench times the bare ports it compares them with.
#pragma once

#include <cstdint>
#include <string>

namespace qvvm {

// "pings: median M ms, min A ms, max B ms over N" after `warmup` unmeasured.
void MeasurePings(std::uint32_t target, std::uint32_t iterations, std::uint32_t warmup);

struct LoadSettings {
  std::uint32_t target = 0;
  std::uint32_t handles = 1;
  std::string command;              // run by `sh -c` on every handle
  std::uint64_t bytesPerHandle = 0; // each run must deliver exactly this
};

// Attaches every handle first, then starts all runs together;
// "load: H handles, B bytes in S s, R MiB/s".
void MeasureLoad(const LoadSettings& settings);

}  // namespace qvvm
