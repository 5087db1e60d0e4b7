// Result lines: every benchmark program prints one JSON object per line on
// standard output, read by the suite's report script and the smoke tests.
//
//   {"name":"ping.floor","kind":"latency","unit":"us","median":17.2,"p99":31.0,"n":10000}
//   {"name":"stream.ours","kind":"rate","unit":"GiB/s","median":1.1,"p99":0.9,"n":5,"bytes":1073741824}
//   {"name":"memory.large","kind":"value","unit":"KiB","median":4012,"p99":4100,"n":3,"bytes":1073741824}
//   {"name":"ping.qga","skipped":"qemu-ga is not installed (package qemu-guest-agent)"}
//
// A rate's p99 is the rate at the p99 of the iteration times: the slow tail.
// Anything a human should read goes to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvbench {

inline constexpr double BytesPerGiB = 1024.0 * 1024.0 * 1024.0;

// Latencies, given as seconds per iteration, printed in microseconds.
void PrintLatency(const std::string& name, const std::vector<double>& seconds);

// Rates from seconds per iteration and the amount moved in each one; amount
// is divided by unitSize (BytesPerGiB for "GiB/s", 1 for "runs/s").
void PrintRate(const std::string& name, const std::string& unit, double amount, double unitSize,
               const std::vector<double>& seconds);

// Plain measured values (memory in KiB), with the byte count they were taken at.
void PrintValue(const std::string& name, const std::string& unit, const std::vector<double>& values,
                std::uint64_t bytes);

// A benchmark that could not run here, and why, in one plain sentence.
void PrintSkipped(const std::string& name, const std::string& reason);

}  // namespace qvbench
