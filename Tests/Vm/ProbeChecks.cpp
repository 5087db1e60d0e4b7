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

#include "ProbeChannel.h"
#include "exports/VMCommand.h"

namespace qvvm {

namespace {

constexpr std::uint32_t ProbeUnit = 1;
constexpr std::uint32_t KilledExitCode = 128 + 9;
// What the VM's endpoint answers an attach while another handle holds the
// port, and how soon: well before the device's own 5 s wait for an answer.
constexpr std::uint32_t StatusBusy = 170;  // ERROR_BUSY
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
      Fail("attach " + std::to_string(i) + " failed with " + std::to_string(error));
    }
    const std::uint32_t ping = CommandPing(channel.Get(), ProbeUnit);
    if (ping != 0) {
      Fail("ping on attach " + std::to_string(i) + " returned " + std::to_string(ping));
    }
    const RunResult run = Run(channel.Get(), ProbeUnit, {"echo", std::to_string(i)});
    if (run.status != 0 || run.exitCode != 0 || run.output != std::to_string(i) + "\n") {
      Fail("echo on attach " + std::to_string(i) + ": status " + std::to_string(run.status) + ", exit " +
           std::to_string(run.exitCode) + ", output '" + run.output + "'");
    }
  }
  std::printf("reattach: %u attaches, each pinged and ran echo\n", times);
}

void CheckBusyPort(std::uint32_t target, std::uint32_t attempts) {
  std::uint32_t error = 0;
  Channel holder = Attach(target, ProbeUnit, &error);
  if (!holder.Valid()) {
    Fail("the holding attach failed with " + std::to_string(error));
  }
  StartSignal signal;
  RunResult held;
  std::thread run([&] {
    held = Run(holder.Get(), ProbeUnit, {"sh", "-c", "echo started; exec sleep 1000"}, true, NoteStarted, &signal);
  });
  {
    std::unique_lock<std::mutex> lock(signal.mutex);
    if (!signal.changed.wait_for(lock, std::chrono::seconds(30), [&] { return signal.started; })) {
      Fail("the holding run printed nothing within 30 s");
    }
  }

  for (std::uint32_t i = 0; i < attempts; ++i) {
    const double start = Now();
    std::uint32_t refused = 0;
    {
      Watchdog watchdog(AttachRefusalBoundSeconds * 10, "a second attach while the port is held");
      Channel second = Attach(target, ProbeUnit, &refused);
      if (second.Valid()) {
        Fail("a second attach succeeded while another handle held the port");
      }
    }
    const double elapsed = Now() - start;
    std::printf("busy: second attach %u failed with %u after %.2f s\n", i + 1, refused, elapsed);
    if (refused != StatusBusy || elapsed > AttachRefusalBoundSeconds) {
      Fail("a second attach must fail with 170 (ERROR_BUSY) within " + std::to_string(AttachRefusalBoundSeconds) +
           " s");
    }
  }

  // The kill comes from this thread while the run waits on the other.
  const std::uint32_t kill = CommandKill(holder.Get(), ProbeUnit);
  if (kill != 0) {
    Fail("CommandKill returned " + std::to_string(kill));
  }
  {
    Watchdog watchdog(30, "the killed run");
    run.join();
  }
  if (held.status != 0 || held.exitCode != KilledExitCode) {
    Fail("the killed run returned status " + std::to_string(held.status) + ", exit code " +
         std::to_string(held.exitCode) + " (want 0 and 137)");
  }
  holder = Channel();

  const double start = Now();
  for (;;) {
    Channel again = Attach(target, ProbeUnit, &error);
    if (again.Valid() && CommandPing(again.Get(), ProbeUnit) == 0) {
      break;
    }
    if (Now() - start > ReattachBoundSeconds) {
      Fail("no attach served within " + std::to_string(ReattachBoundSeconds) + " s after the holder closed (last " +
           std::to_string(error) + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("busy: killed from a second thread (exit 137); attached again after %.2f s\n", Now() - start);
}

}  // namespace qvvm
