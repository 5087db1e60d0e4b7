// The second thread of a run: it waits for Ctrl-C (SIGINT), SIGTERM or SIGHUP and
// for --timeout while the first thread sits in CommandRun, and then sends
// CommandKill on the same handle, which the library allows alongside a run.
// The run then ends with the guest's exit message as usual.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace vmcommand {

class LocalRunner;

// Blocks the signals the watch takes in the calling thread. Call it before
// anything starts a thread (the platform's link does), so that every thread
// leaves them to the watch.
void BlockRunSignals();

// Waits `pause`, or less when one of those signals comes while they are
// blocked (a run that waits before it starts): then returns its number,
// taken. Else returns 0.
int PauseUnlessSignalled(std::chrono::steady_clock::duration pause);

// How a message names what a signal did: "interrupted (SIGINT)".
std::string SignalText(int signal);

class RunWatch {
 public:
  RunWatch(void* channel, std::uint32_t unit, std::optional<double> timeoutSeconds, LocalRunner* local);
  ~RunWatch();
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;

  // The run has returned: ends the watch.
  void Finish();
  bool TimedOut() const { return timedOut_; }
  // The signal that made the watch send the kill; 0 when none did.
  int Signal() const { return signal_; }

 private:
  void Watch();
  void SendKill(const char* reason);
  [[noreturn]] void GiveUp(const char* reason, int exitCode);

  void* channel_;
  std::uint32_t unit_;
  std::optional<double> timeoutSeconds_;
  LocalRunner* local_;
  std::atomic<bool> timedOut_{false};
  std::atomic<int> signal_{0};
  std::thread thread_;
};

}  // namespace vmcommand
