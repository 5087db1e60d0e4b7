// qv-bench-ours: our library end to end, as a host program uses it: only the
// four exports and the platform's CloseHandle, through the platform's
// hypervisor device and a real qv-guest-runner started for the benchmark.
//
//   ping    CommandPing round trip
//   true    CommandRun of /bin/true, call to exit code
//   stream  CommandRun of qv-bench-generate BYTES, call to the last callback
//   memory  peak resident memory of a host process running SMALL and LARGE
//           bytes of output (each measured in a fresh child process)
//   scale   RUNS runs at once on as many handles: total output rate of
//           qv-bench-generate BYTES each (and the cores busy meanwhile),
//           and rate of /bin/true runs
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "common/Options.h"
#include "common/Process.h"
#include "common/Report.h"
#include "exports/VMCommand.h"
#include "ours/GuestEndpoint.h"
#include "ours/OutputCounter.h"

#ifndef QV_BENCH_GENERATOR
#define QV_BENCH_GENERATOR ""
#endif
#ifndef QV_BENCH_RUNNER
#define QV_BENCH_RUNNER ""
#endif

namespace {

using namespace qvbench;

constexpr const char* Usage =
    "qv-bench-ours ping|true|stream|memory|scale [--iterations N] [--warmup N] [--bytes BYTES] "
    "[--small BYTES] [--large BYTES] [--runs N] [--short N] [--runner PATH] [--generator PATH]";

// Any attach target will do; the private runner serves just this one.
constexpr std::uint32_t BenchTarget = 7;
constexpr std::uint32_t BenchUnit = 1;

struct Settings {
  std::uint64_t iterations = 0;
  std::uint64_t warmup = 0;
  std::string generator;
};

// Runs argv on the channel; fails the benchmark unless the call succeeds with exit code 0.
void RunOrDie(void* channel, std::uint32_t unit, const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  argv.reserve(words.size());
  for (const auto& word : words) {
    argv.push_back(word.c_str());
  }
  std::uint32_t exitCode = 0xFFFFFFFF;
  const std::uint32_t status = CommandRun(channel, unit, static_cast<std::int32_t>(argv.size()), argv.data(),
                                          CountOutput, 0, &exitCode);
  if (status != 0 || exitCode != 0) {
    Die("CommandRun of " + words[0] + " returned status " + std::to_string(status) + ", exit code " +
        std::to_string(exitCode));
  }
}

// Runs the generator for bytes; returns seconds from the call to its last callback.
double StreamOnce(void* channel, std::uint32_t unit, const std::string& generator, std::uint64_t bytes) {
  OutputTally& tally = ThisThreadTally();
  tally = OutputTally{};
  const double start = Now();
  RunOrDie(channel, unit, {generator, std::to_string(bytes)});
  if (tally.bytes != bytes) {
    Die("the run delivered " + std::to_string(tally.bytes) + " of " + std::to_string(bytes) + " bytes");
  }
  return (bytes == 0 ? Now() : tally.lastText) - start;
}

template <typename Work>
std::vector<double> Time(const Settings& settings, Work work) {
  std::vector<double> samples;
  samples.reserve(settings.iterations);
  for (std::uint64_t i = 0; i < settings.warmup + settings.iterations; ++i) {
    const double elapsed = work();
    if (i >= settings.warmup) {
      samples.push_back(elapsed);
    }
  }
  return samples;
}

void Ping(const Settings& settings) {
  const Channel channel = AttachOrDie(BenchTarget, BenchUnit);
  PrintLatency("ping.ours", Time(settings, [&] {
                 const double start = Now();
                 const std::uint32_t status = CommandPing(channel.Get(), BenchUnit);
                 const double elapsed = Now() - start;
                 if (status != 0) {
                   Die("CommandPing returned " + std::to_string(status));
                 }
                 return elapsed;
               }));
}

void True(const Settings& settings) {
  const Channel channel = AttachOrDie(BenchTarget, BenchUnit);
  PrintLatency("true.ours", Time(settings, [&] {
                 const double start = Now();
                 RunOrDie(channel.Get(), BenchUnit, {"/bin/true"});
                 return Now() - start;
               }));
}

void Stream(const Settings& settings, std::uint64_t bytes) {
  const Channel channel = AttachOrDie(BenchTarget, BenchUnit);
  const auto samples = Time(settings, [&] { return StreamOnce(channel.Get(), BenchUnit, settings.generator, bytes); });
  PrintRate("stream.ours", "GiB/s", static_cast<double>(bytes), BytesPerGiB, samples);
}

// The child side of `memory`: one attach and one run, nothing else, so its
// peak resident memory is what the run cost on top of a bare host process.
void MemoryChild(const Settings& settings, std::uint64_t bytes) {
  if (!HypervisorDirSet()) {
    Die("memory-child runs only under `qv-bench-ours memory`");
  }
  const Channel channel = AttachOrDie(BenchTarget, BenchUnit);
  StreamOnce(channel.Get(), BenchUnit, settings.generator, bytes);
}

double PeakKiB(const Settings& settings, std::uint64_t bytes) {
  SpawnRequest request;
  request.argv = {SelfPath(), "memory-child", "--bytes", std::to_string(bytes), "--generator", settings.generator};
  Child child(request);
  struct rusage usage {};
  const int status = child.Wait(&usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("the memory child failed");
  }
  return static_cast<double>(usage.ru_maxrss);  // KiB on Linux
}

void Memory(const Settings& settings, std::uint64_t small, std::uint64_t large) {
  std::vector<double> smallPeaks;
  std::vector<double> largePeaks;
  for (std::uint64_t i = 0; i < settings.iterations; ++i) {
    smallPeaks.push_back(PeakKiB(settings, small));
    largePeaks.push_back(PeakKiB(settings, large));
  }
  PrintValue("memory.small", "KiB", smallPeaks, small);
  PrintValue("memory.large", "KiB", largePeaks, large);
}

// A gate that holds every worker until all are ready, then lets them go at once.
class StartGate {
 public:
  void Wait(std::uint64_t round) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return round_ >= round; });
  }
  void Open(std::uint64_t round) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      round_ = round;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t round_ = 0;
};

// Times `rounds` rounds in which every one of `runs` threads does work(channel,
// unit) once on its own handle; returns the seconds each round took.
template <typename Work>
std::vector<double> TimeConcurrent(std::uint64_t runs, std::uint64_t rounds, Work work) {
  std::vector<Channel> channels;
  for (std::uint64_t k = 0; k < runs; ++k) {
    channels.push_back(AttachOrDie(BenchTarget, static_cast<std::uint32_t>(k + 1)));
  }
  std::vector<double> samples;
  for (std::uint64_t round = 1; round <= rounds; ++round) {
    StartGate gate;
    std::vector<std::thread> workers;
    // A failed run stops the benchmark, but only once every worker is joined.
    std::vector<std::exception_ptr> failures(runs);
    for (std::uint64_t k = 0; k < runs; ++k) {
      workers.emplace_back([&, k] {
        gate.Wait(1);
        try {
          work(channels[k].Get(), static_cast<std::uint32_t>(k + 1));
        } catch (...) {
          failures[k] = std::current_exception();
        }
      });
    }
    const double start = Now();
    gate.Open(1);
    for (auto& worker : workers) {
      worker.join();
    }
    samples.push_back(Now() - start);
    for (const auto& failure : failures) {
      if (failure) {
        std::rethrow_exception(failure);
      }
    }
  }
  return samples;
}

// How many cores the host, the runner and the commands kept busy together
// while `phase` ran, from their CPU time; tells whether the cores were busy.
template <typename Phase>
double CoresBusy(pid_t runner, Phase phase) {
  const double cpuBefore = SelfCpuSeconds() + ProcessCpuSeconds(runner);
  const double start = Now();
  phase();
  const double elapsed = Now() - start;
  const double cpuAfter = SelfCpuSeconds() + ProcessCpuSeconds(runner);
  return elapsed > 0 ? (cpuAfter - cpuBefore) / elapsed : 0;
}

void Scale(const Settings& settings, pid_t runner, std::uint64_t runs, std::uint64_t bytes,
           std::uint64_t shortRuns) {
  const std::uint64_t rounds = settings.warmup + settings.iterations;
  std::vector<double> output;
  const double cores = CoresBusy(runner, [&] {
    output = TimeConcurrent(runs, rounds, [&](void* channel, std::uint32_t unit) {
      StreamOnce(channel, unit, settings.generator, bytes);
    });
  });
  auto shortCommands = TimeConcurrent(runs, rounds, [&](void* channel, std::uint32_t unit) {
    for (std::uint64_t i = 0; i < shortRuns; ++i) {
      RunOrDie(channel, unit, {"/bin/true"});
    }
  });
  output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(settings.warmup));
  shortCommands.erase(shortCommands.begin(), shortCommands.begin() + static_cast<std::ptrdiff_t>(settings.warmup));
  const std::string suffix = "." + std::to_string(runs);
  PrintRate("scale.output" + suffix, "GiB/s", static_cast<double>(runs * bytes), BytesPerGiB, output);
  PrintRate("scale.true" + suffix, "runs/s", static_cast<double>(runs * shortRuns), 1, shortCommands);
  PrintValue("scale.cores" + suffix, "cores", {cores}, 0);
}

int Main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options options(argc, argv, Usage);
  const std::string command = options.Command();
  const bool isLarge = command == "stream" || command == "memory" || command == "scale";
  Settings settings;
  settings.iterations = options.Number("iterations", command == "ping" ? 20000 : command == "true" ? 2000 : isLarge ? 5 : 1);
  settings.warmup = options.Number("warmup", isLarge ? 1 : 50);
  settings.generator = options.Text("generator", QV_BENCH_GENERATOR);

  if (command == "memory-child") {
    const auto bytes = options.Number("bytes", 0);
    options.Finish();
    MemoryChild(settings, bytes);
    return 0;
  }
  std::uint64_t bytes = 0;
  std::uint64_t small = 0;
  std::uint64_t large = 0;
  std::uint64_t runs = 0;
  std::uint64_t shortRuns = 0;
  if (command == "stream") {
    bytes = options.Number("bytes", 1ULL << 30);
  } else if (command == "memory") {
    small = options.Number("small", 1ULL << 20);
    large = options.Number("large", 1ULL << 30);
  } else if (command == "scale") {
    runs = options.Number("runs", 1);
    bytes = options.Number("bytes", 64ULL << 20);
    shortRuns = options.Number("short", 100);
    if (runs == 0 || runs > 1024) {
      Die("--runs wants 1 to 1024");
    }
  } else if (command != "ping" && command != "true") {
    std::fprintf(stderr, "unknown subcommand '%s'\nusage: %s\n", command.c_str(), Usage);
    return 2;
  }
  const std::string runner = options.Text("runner", QV_BENCH_RUNNER);
  options.Finish();

  const GuestEndpoint guest(runner, BenchTarget);
  if (command == "ping") {
    Ping(settings);
  } else if (command == "true") {
    True(settings);
  } else if (command == "stream") {
    Stream(settings, bytes);
  } else if (command == "memory") {
    Memory(settings, small, large);
  } else {
    Scale(settings, guest.RunnerPid(), runs, bytes, shortRuns);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qvbench::RunGuarded([&] { return Main(argc, argv); });
}
