// Timings of one target through the library: ping round trip, a short
// command, and the output rate of `cat` over a file of non-NUL bytes made in
// the guest first. One result line per figure.
#pragma once

#include <cstdint>
#include <string>

namespace qvvm {

struct MeasureSettings {
  std::uint32_t target = 0;
  std::uint32_t iterations = 0;
  std::uint32_t warmup = 0;
  std::uint64_t streamBytes = 0;
  std::uint32_t streamRuns = 0;
  std::string streamFile;  // in the target's file system
  std::string label;       // names the target in the result lines
};

void Measure(const MeasureSettings& settings);

}  // namespace qvvm
