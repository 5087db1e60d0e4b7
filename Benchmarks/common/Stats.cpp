#include "Stats.h"

#include <algorithm>
#include <cmath>

namespace qvbench {

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) {
    return 0;
  }
  std::sort(samples.begin(), samples.end());
  // Nearest rank: the smallest sample with at least `fraction` of all at or below it.
  auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  rank = std::clamp<std::size_t>(rank, 1, samples.size());
  return samples[rank - 1];
}

Summary Summarize(const std::vector<double>& samples) {
  Summary summary;
  summary.median = Percentile(samples, 0.5);
  summary.p99 = Percentile(samples, 0.99);
  summary.count = samples.size();
  return summary;
}

}  // namespace qvbench
