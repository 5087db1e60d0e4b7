#include "ProbeChecks.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ProbeChannel.h"
#include "StatusTable.h"
#include "StatusText.h"
#include "exports/VMCommand.h"

namespace qvvm {

namespace {

constexpr std::uint32_t ProbeUnit = 1;

// Handle i's unit among many: a unit is the guest's, so handles that must
// not end one another's runs each take their own, as vmcommand does.
std::uint32_t UnitOf(std::uint32_t handle) { return ProbeUnit + handle; }
constexpr std::uint32_t KilledExitCode = 128 + 9;
// How soon the VM's endpoint answers an attach while every port is held:
// well before the device's own 5 s wait for an answer.
constexpr double AttachRefusalBoundSeconds = 2.0;
// How long the port may take to serve a new handle once the holder let go.
constexpr double ReattachBoundSeconds = 20.0;

// Ends the process if an operation outlives its bound, so a hang fails the
// check with a message instead of running into the test's timeout.
class Watchdog {
 public:
  Watchdog(double seconds, std::string what) : what_(std::move(what)), thread_([this, seconds] {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto limit = std::chrono::duration<double>(seconds);
      if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
        std::fprintf(stderr, "qv-vm-probe: %s did not end within %.0f s\n", what_.c_str(), seconds);
        std::_Exit(1);
      }
    }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    thread_.join();
  }

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

struct StartSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
};

void NoteStarted(const char* text, void* context) {
  auto* signal = static_cast<StartSignal*>(context);
  if (std::strstr(text, "started") != nullptr) {
    std::lock_guard<std::mutex> lock(signal->mutex);
    signal->started = true;
    signal->changed.notify_all();
  }
}

}  // namespace

void CheckReattach(std::uint32_t target, std::uint32_t times) {
  for (std::uint32_t i = 0; i < times; ++i) {
    std::uint32_t error = 0;
    Channel channel = Attach(target, ProbeUnit, &error);
    if (!channel.Valid()) {
      Fail("attach " + std::to_string(i) + " failed with " + StatusLabel(error));
    }
    const std::uint32_t ping = CommandPing(channel.Get(), ProbeUnit);
    if (ping != 0) {
      Fail("ping on attach " + std::to_string(i) + " returned " + StatusLabel(ping));
    }
    const RunResult run = Run(channel.Get(), ProbeUnit, {"echo", std::to_string(i)});
    if (run.status != 0 || run.exitCode != 0 || run.output != std::to_string(i) + "\n") {
      Fail("echo on attach " + std::to_string(i) + ": " + StatusLabel(run.status) + ", exit " +
           std::to_string(run.exitCode) + ", output '" + run.output + "'");
    }
  }
  std::printf("reattach: %u attaches, each pinged and ran echo\n", times);
}

namespace {

// Handle i of the loaded ones prints LoadLines(i) lines and exits with
// LoadExitBase + i, after a pause that keeps every run going while the
// victim is killed and the last handle comes and goes.
constexpr std::uint32_t LoadExitBase = 10;
constexpr std::uint32_t ReattachExitBase = 100;
constexpr std::uint32_t LoadPauseSeconds = 3;
std::uint32_t LoadLines(std::uint32_t i) { return 500 + 37 * i; }

std::string LoadOutput(std::uint32_t i) {
  std::string text;
  for (std::uint32_t line = 1; line <= LoadLines(i); ++line) {
    text += "handle " + std::to_string(i) + " line " + std::to_string(line) + "\n";
  }
  return text;
}

std::vector<std::string> LoadCommand(std::uint32_t i) {
  return {"sh", "-c",
          "sleep " + std::to_string(LoadPauseSeconds) + "; seq 1 " + std::to_string(LoadLines(i)) +
              " | sed 's/^/handle " + std::to_string(i) + " line /'; exit " + std::to_string(LoadExitBase + i)};
}

// FNV-1a, to print a short checksum of each run's output.
std::uint64_t Checksum(const std::string& text) {
  std::uint64_t hash = 1469598103934665603ull;
  for (const unsigned char c : text) {
    hash = (hash ^ c) * 1099511628211ull;
  }
  return hash;
}

std::vector<Channel> AttachAll(std::uint32_t target, std::uint32_t handles) {
  std::vector<Channel> channels;
  for (std::uint32_t i = 0; i < handles; ++i) {
    std::uint32_t error = 0;
    channels.push_back(Attach(target, UnitOf(i), &error));
    if (!channels.back().Valid()) {
      Fail("attach " + std::to_string(i + 1) + " of " + std::to_string(handles) + " failed with " + StatusLabel(error));
    }
  }
  return channels;
}

void ExpectBusy(std::uint32_t target, std::uint32_t handles) {
  const double start = Now();
  std::uint32_t refused = 0;
  {
    Watchdog watchdog(AttachRefusalBoundSeconds * 10, "the attach past every port");
    Channel extra = Attach(target, ProbeUnit, &refused);
    if (extra.Valid()) {
      Fail("attach " + std::to_string(handles + 1) + " succeeded while every port was held");
    }
  }
  const double elapsed = Now() - start;
  std::printf("many: attach %u answered %s after %.2f s\n", handles + 1, StatusLabel(refused).c_str(), elapsed);
  if (refused != qv::status::ERROR_BUSY || elapsed > AttachRefusalBoundSeconds) {
    Fail("the attach past every port must fail with " + StatusLabel(qv::status::ERROR_BUSY) + " within " +
         std::to_string(AttachRefusalBoundSeconds) + " s");
  }
}

// Closes the channel and attaches again `times` times while the others run;
// each new handle runs a command of its own exit code.
void Reattach(std::uint32_t target, Channel& channel, std::uint32_t unit, std::uint32_t times) {
  for (std::uint32_t k = 0; k < times; ++k) {
    channel = Channel();
    const double start = Now();
    std::uint32_t error = 0;
    do {
      channel = Attach(target, unit, &error);
    } while (!channel.Valid() && Now() - start < ReattachBoundSeconds);
    if (!channel.Valid()) {
      Fail("re-attach " + std::to_string(k) + " under load failed with " + StatusLabel(error));
    }
    const std::uint32_t code = ReattachExitBase + k;
    const RunResult run = Run(channel.Get(), unit, {"sh", "-c", "echo again " + std::to_string(k) + "; exit " + std::to_string(code)});
    if (run.status != 0 || run.exitCode != code || run.output != "again " + std::to_string(k) + "\n") {
      Fail("run on re-attach " + std::to_string(k) + ": " + StatusLabel(run.status) + ", exit " +
           std::to_string(run.exitCode) + ", output '" + run.output + "'");
    }
  }
}

}  // namespace

void CheckManyHandles(std::uint32_t target, std::uint32_t handles, std::uint32_t reattaches) {
  if (handles < 3) {
    Fail("--handles must be at least 3: loaded ones, a killed one and one that comes and goes");
  }
  const double start = Now();
  std::vector<Channel> channels = AttachAll(target, handles);
  std::printf("many: %u handles attached in %.2f s\n", handles, Now() - start);
  ExpectBusy(target, handles);

  const std::uint32_t loaded = handles - 2;
  const std::uint32_t victim = handles - 2;
  const std::uint32_t mover = handles - 1;
  std::vector<RunResult> results(loaded);
  std::vector<std::thread> runs;
  for (std::uint32_t i = 0; i < loaded; ++i) {
    runs.emplace_back([&, i] { results[i] = Run(channels[i].Get(), UnitOf(i), LoadCommand(i)); });
  }
  StartSignal signal;
  RunResult killed;
  runs.emplace_back([&] {
    killed = Run(channels[victim].Get(), UnitOf(victim), {"sh", "-c", "echo started; exec sleep 1000"}, true, NoteStarted,
                 &signal);
  });
  {
    std::unique_lock<std::mutex> lock(signal.mutex);
    if (!signal.changed.wait_for(lock, std::chrono::seconds(30), [&] { return signal.started; })) {
      Fail("the run to be killed printed nothing within 30 s");
    }
  }
  // From this thread, while the run waits on its own.
  const std::uint32_t kill = CommandKill(channels[victim].Get(), UnitOf(victim));
  if (kill != 0) {
    Fail("CommandKill returned " + StatusLabel(kill));
  }
  Reattach(target, channels[mover], UnitOf(mover), reattaches);
  {
    Watchdog watchdog(120, "the runs of every handle");
    for (auto& run : runs) {
      run.join();
    }
  }
  if (killed.status != 0 || killed.exitCode != KilledExitCode) {
    Fail("the killed run returned " + StatusLabel(killed.status) + ", exit code " + std::to_string(killed.exitCode));
  }
  for (std::uint32_t i = 0; i < loaded; ++i) {
    const std::string want = LoadOutput(i);
    const RunResult& got = results[i];
    std::printf("many: handle %u exit %u, %zu bytes, checksum %016llx\n", i, got.exitCode, got.output.size(),
                static_cast<unsigned long long>(Checksum(got.output)));
    if (got.status != 0 || got.exitCode != LoadExitBase + i || got.output != want) {
      Fail("handle " + std::to_string(i) + ": " + StatusLabel(got.status) + ", exit " + std::to_string(got.exitCode) +
           " (want " + std::to_string(LoadExitBase + i) + "), " + std::to_string(got.output.size()) + " bytes (want " +
           std::to_string(want.size()) + "), checksum " + std::to_string(Checksum(got.output)) + " (want " +
           std::to_string(Checksum(want)) + ")");
    }
  }
  std::printf("many: %u runs whole beside a kill on handle %u (exit 137) and %u re-attaches of handle %u, in %.2f s\n",
              loaded, victim, reattaches, mover, Now() - start);
}

}  // namespace qvvm
