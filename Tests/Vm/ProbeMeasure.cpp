/*
 * Times pings, a trivial command and bulk output over a single channel, one after another, and
 * prints a line for each. Time collects the durations of the first two and PrintLatency reduces
 * them through Percentile, which also serves the stream rates. The stream part makes its file with
 * one command, reads it back several times and removes it with another.
 */
#include "ProbeMeasure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "ProbeChannel.h"
#include "StatusText.h"
#include "exports/VMCommand.h"

namespace qvvm {

namespace {

constexpr std::uint32_t ProbeUnit = 1;
constexpr double BytesPerMiB = 1024.0 * 1024.0;

// Takes the samples by value because it sorts them, and picks the nearest rank without
// interpolating: for 200 samples a fraction of 0.9 gives 179.1, so index 179. The vector must not
// be empty, or size() - 1 wraps around; both callers see to that.
double Percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(std::lround(fraction * static_cast<double>(samples.size() - 1)));
  return samples[index];
}

void PrintLatency(const MeasureSettings& settings, const char* name, const std::vector<double>& seconds) {
  // Zero iterations give no result line, though the warmup calls have still run.
  if (seconds.empty()) {
    return;
  }
  std::printf("%s %s: median %.3f ms, p90 %.3f ms, min %.3f ms over %zu\n", settings.label.c_str(), name,
              Percentile(seconds, 0.5) * 1e3, Percentile(seconds, 0.9) * 1e3, Percentile(seconds, 0.0) * 1e3,
              seconds.size());
}

template <typename Work>
std::vector<double> Time(const MeasureSettings& settings, Work work) {
  std::vector<double> samples;
  for (std::uint32_t i = 0; i < settings.warmup + settings.iterations; ++i) {
    const double start = Now();
    work();
    if (i >= settings.warmup) {
      samples.push_back(Now() - start);
    }
  }
  return samples;
}

void RunOrFail(void* channel, const std::vector<std::string>& words, std::uint64_t expectBytes, bool checkBytes) {
  const RunResult run = Run(channel, ProbeUnit, words, false);
  if (run.status != 0 || run.exitCode != 0) {
    Fail(words[0] + " returned " + StatusLabel(run.status) + ", exit code " + std::to_string(run.exitCode));
  }
  if (checkBytes && run.bytes != expectBytes) {
    Fail(words[0] + " delivered " + std::to_string(run.bytes) + " of " + std::to_string(expectBytes) + " bytes");
  }
}

}  // namespace

void Measure(const MeasureSettings& settings) {
  std::uint32_t error = 0;
  Channel channel = Attach(settings.target, ProbeUnit, &error);
  if (!channel.Valid()) {
    Fail("attach to target " + std::to_string(settings.target) + " failed with " + StatusLabel(error));
  }
  void* handle = channel.Get();

  PrintLatency(settings, "ping", Time(settings, [&] {
                 const std::uint32_t status = CommandPing(handle, ProbeUnit);
                 if (status != 0) {
                   Fail("CommandPing returned " + std::to_string(status));
                 }
               }));
  PrintLatency(settings, "/bin/true", Time(settings, [&] { RunOrFail(handle, {"/bin/true"}, 0, false); }));

  // Besides skipping the stream part on request, this keeps Percentile from being given an empty
  // list of rates.
  if (settings.streamBytes == 0 || settings.streamRuns == 0) {
    return;
  }
  // tr swaps each NUL for one other byte, so the file's size stays streamBytes. The shell reports
  // the exit code of tr alone, so a file cut short shows up in the byte check on cat.
  const std::string make = "head -c " + std::to_string(settings.streamBytes) + " /dev/urandom | tr '\\000' '\\001' > " +
                           settings.streamFile;
  RunOrFail(handle, {"sh", "-c", make}, 0, false);
  std::vector<double> rates;
  for (std::uint32_t i = 0; i < settings.streamRuns; ++i) {
    const double start = Now();
    RunOrFail(handle, {"cat", settings.streamFile}, settings.streamBytes, true);
    // The time covers the whole command from call to exit: 64 MiB in 0.5 s is 128 MiB/s.
    rates.push_back(static_cast<double>(settings.streamBytes) / BytesPerMiB / (Now() - start));
  }
  RunOrFail(handle, {"rm", "-f", settings.streamFile}, 0, false);
  std::printf("%s stream: median %.1f MiB/s, best %.1f MiB/s over %zu runs of %.0f MiB (cat, call to exit)\n",
              settings.label.c_str(), Percentile(rates, 0.5), Percentile(rates, 1.0), rates.size(),
              static_cast<double>(settings.streamBytes) / BytesPerMiB);
}

}  // namespace qvvm
