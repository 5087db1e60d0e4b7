// The second thread of a run: it waits for Ctrl-C (SIGINT), SIGTERM or SIGHUP and
// for --timeout while the first thread sits in CommandRun, and then sends
// CommandKill on the same handle, which the library allows alongside a run.
// The run then ends with the guest's exit message as usual.
//
// The deadline (or a signal) and the run's own end race. The kill is sent
// only while the run has not returned, under the lock its return takes, so
// that no kill reaches what a finished program left in its unit; and the
// run counts as ended by the kill only when the kill was sent and the run
// then ended as a killed command does, since the command may finish on its
// own while the kill is on its way.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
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

  // The run has returned: no kill is sent from now on, and the watch ends.
  void Finish();
  // After Finish, for the run that returned `exitCode`: whether the
  // deadline's kill ended it, and the signal whose kill ended it (0 when
  // none did). A run that finished on its own keeps its own code, even when
  // the deadline passed or a signal came meanwhile.
  bool TimedOut(std::uint32_t exitCode) const;
  int Signal(std::uint32_t exitCode) const;
  // After Finish, for an operation with no exit code of its own (a
  // transfer): the signal whose kill stopped it; 0 when it succeeded, or
  // failed with no kill sent.
  int SignalThatStopped(bool succeeded) const;

 private:
  void Watch();
  bool SendKill(const std::string& reason);
  [[noreturn]] void GiveUp(const std::string& reason, int exitCode);
  bool KillEnded(std::uint32_t exitCode) const;

  void* channel_;
  std::uint32_t unit_;
  std::optional<double> timeoutSeconds_;
  LocalRunner* local_;
  mutable std::mutex mutex_;
  // Under mutex_: the run has returned; why the kill went out (the deadline,
  // or the signal's number), and whether it did.
  bool finished_ = false;
  bool timedOut_ = false;
  int signal_ = 0;
  bool killSent_ = false;
  std::thread thread_;
};

}  // namespace vmcommand
