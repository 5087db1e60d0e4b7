/*
 * Times pings on one channel, and the combined output rate of commands running at once on several.
 * Both attach through AttachOrFail and check results before printing, so a figure appears only for
 * work that succeeded. For the load, each thread writes only its own result and span, and the
 * totals are taken after every thread has joined.
 */
#include "ProbeLoad.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "ProbeChannel.h"
#include "StatusText.h"
#include "exports/VMCommand.h"

namespace qvvm {

namespace {

constexpr std::uint32_t ProbeUnit = 1;
constexpr double BytesPerMiB = 1024.0 * 1024.0;

// When one run's output began and ended, written by that run's thread only.
struct Span {
  double first = 0;
  double last = 0;
};

void Stamp(const char* /*text*/, void* context) {
  auto* span = static_cast<Span*>(context);
  const double now = Now();
  // Zero means no output yet, so the first call sets both ends and later calls move only the last.
  if (span->first == 0) {
    span->first = now;
  }
  span->last = now;
}

Channel AttachOrFail(std::uint32_t target) {
  std::uint32_t error = 0;
  Channel channel = Attach(target, ProbeUnit, &error);
  if (!channel.Valid()) {
    Fail("attach to target " + std::to_string(target) + " failed with " + StatusLabel(error));
  }
  return channel;
}

}  // namespace

void MeasurePings(std::uint32_t target, std::uint32_t iterations, std::uint32_t warmup) {
  // With no samples, the median, front and back below would read from an empty vector.
  if (iterations == 0) {
    Fail("pings needs --iterations of at least 1");
  }
  const Channel channel = AttachOrFail(target);
  std::vector<double> samples;
  for (std::uint32_t i = 0; i < warmup + iterations; ++i) {
    const double start = Now();
    const std::uint32_t status = CommandPing(channel.Get(), ProbeUnit);
    const double seconds = Now() - start;
    if (status != 0) {
      Fail("CommandPing returned " + StatusLabel(status));
    }
    // With a warmup of 10 and 200 iterations, 210 pings are sent and the last 200 are kept; a
    // failed warmup ping still counts as a failure.
    if (i >= warmup) {
      samples.push_back(seconds);
    }
  }
  std::sort(samples.begin(), samples.end());
  // For 200 samples the median is taken at index 100, the upper of the two middle ones.
  std::printf("pings: median %.4f ms, min %.4f ms, max %.4f ms over %zu\n", samples[samples.size() / 2] * 1e3,
              samples.front() * 1e3, samples.back() * 1e3, samples.size());
}

void MeasureLoad(const LoadSettings& settings) {
  std::vector<Channel> channels;
  for (std::uint32_t i = 0; i < settings.handles; ++i) {
    channels.push_back(AttachOrFail(settings.target));
  }
  // Both vectors get their full size before a thread starts, because the threads hold pointers and
  // references into them.
  std::vector<Span> spans(settings.handles);
  std::vector<RunResult> results(settings.handles);
  std::vector<std::thread> runs;
  for (std::uint32_t i = 0; i < settings.handles; ++i) {
    runs.emplace_back([&, i] {
      results[i] = Run(channels[i].Get(), ProbeUnit, {"sh", "-c", settings.command}, false, Stamp, &spans[i]);
    });
  }
  for (std::thread& run : runs) {
    run.join();
  }
  std::uint64_t bytes = 0;
  for (std::uint32_t i = 0; i < settings.handles; ++i) {
    const RunResult& run = results[i];
    if (run.status != 0 || run.exitCode != 0 || run.bytes != settings.bytesPerHandle) {
      Fail("handle " + std::to_string(i) + ": " + StatusLabel(run.status) + ", exit code " +
           std::to_string(run.exitCode) + ", " + std::to_string(run.bytes) + " of " +
           std::to_string(settings.bytesPerHandle) + " bytes");
    }
    bytes += run.bytes;
  }
  const auto byFirst = [](const Span& a, const Span& b) { return a.first < b.first; };
  const auto byLast = [](const Span& a, const Span& b) { return a.last < b.last; };
  // The window runs from the earliest first output to the latest last one: spans of 1.0 to 3.0 and
  // 1.5 to 4.0 give 3.0 s, not their sum of 4.5.
  const double seconds =
      std::max_element(spans.begin(), spans.end(), byLast)->last - std::min_element(spans.begin(), spans.end(), byFirst)->first;
  std::printf("load: %u handles, %llu bytes in %.4f s, %.2f MiB/s\n", settings.handles,
              static_cast<unsigned long long>(bytes), seconds, static_cast<double>(bytes) / BytesPerMiB / seconds);
}

}  // namespace qvvm
