// Order statistics of a benchmark's samples. Every figure the suite prints is
// a median and a 99th percentile over many iterations, since the machine is
// shared and a mean would be pulled about by a few slow outliers.
#pragma once

#include <cstddef>
#include <vector>

namespace qvbench {

struct Summary {
  double median = 0;
  double p99 = 0;
  std::size_t count = 0;
};

// Nearest-rank percentile (0 < fraction <= 1) of the samples; 0 when empty.
double Percentile(std::vector<double> samples, double fraction);

Summary Summarize(const std::vector<double>& samples);

}  // namespace qvbench
