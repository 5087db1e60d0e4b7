#include "RunWatch.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "ExitCodes.h"
#include "LocalRunner.h"
#include "Report.h"
#include "exports/VMCommand.h"

namespace vmcommand {
namespace {

using Clock = std::chrono::steady_clock;

// How long the guest gets to end a killed command before vmcommand leaves.
constexpr std::chrono::seconds KillGrace{5};
// Sent by Finish to wake the watch.
constexpr int FinishSignal = SIGUSR1;

// The guest's exit code for a command its kill ended (SIGKILL).
constexpr std::uint32_t KilledExitCode = 128 + SIGKILL;

// The signals that end a run: each sends the kill.
constexpr int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t EndingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : EndingSignals) {
    sigaddset(&set, number);
  }
  return set;
}

sigset_t RunSignals() {
  sigset_t set = EndingSet();
  sigaddset(&set, FinishSignal);
  return set;
}

bool IsEnding(int number) {
  for (const int ending : EndingSignals) {
    if (number == ending) {
      return true;
    }
  }
  return false;
}

timespec Until(Clock::time_point when) {
  const auto left = std::max(Clock::duration::zero(), when - Clock::now());
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return timespec{static_cast<time_t>(nanoseconds / 1'000'000'000), static_cast<long>(nanoseconds % 1'000'000'000)};
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

void BlockRunSignals() {
  const sigset_t set = RunSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int PauseUnlessSignalled(Clock::duration pause) {
  sigset_t blocked;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  if (sigismember(&blocked, SIGTERM) != 1) {
    std::this_thread::sleep_for(pause);
    return 0;
  }
  const sigset_t set = EndingSet();
  const timespec wait = Until(Clock::now() + pause);
  for (;;) {
    const int number = ::sigtimedwait(&set, nullptr, &wait);
    if (number > 0 || errno != EINTR) {
      return number > 0 ? number : 0;
    }
  }
}

std::string SignalText(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupted (SIGINT)";
    case SIGTERM:
      return "terminated (SIGTERM)";
    case SIGHUP:
      return "hung up (SIGHUP)";
    default:
      return "ended by signal " + std::to_string(signal);
  }
}

RunWatch::RunWatch(void* channel, std::uint32_t unit, std::optional<double> timeoutSeconds, LocalRunner* local)
    : channel_(channel), unit_(unit), timeoutSeconds_(timeoutSeconds), local_(local) {
  BlockRunSignals();
  thread_ = std::thread(&RunWatch::Watch, this);
}

RunWatch::~RunWatch() { Finish(); }

void RunWatch::Finish() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  if (thread_.joinable()) {
    ::pthread_kill(thread_.native_handle(), FinishSignal);
    thread_.join();
  }
}

bool RunWatch::KillEnded(std::uint32_t exitCode) const { return killSent_ && exitCode == KilledExitCode; }

bool RunWatch::TimedOut(std::uint32_t exitCode) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return timedOut_ && KillEnded(exitCode);
}

int RunWatch::Signal(std::uint32_t exitCode) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return signal_ != 0 && KillEnded(exitCode) ? signal_ : 0;
}

int RunWatch::SignalThatStopped(bool succeeded) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return !succeeded && killSent_ ? signal_ : 0;
}

void RunWatch::Watch() {
  const sigset_t set = RunSignals();
  std::optional<Clock::time_point> deadline;
  if (timeoutSeconds_) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(*timeoutSeconds_));
  }
  std::optional<Clock::time_point> giveUpAt;
  for (;;) {
    const std::optional<Clock::time_point> wake = giveUpAt ? giveUpAt : deadline;
    int number;
    if (wake) {
      const timespec wait = Until(*wake);
      number = ::sigtimedwait(&set, nullptr, &wait);
    } else {
      number = ::sigwaitinfo(&set, nullptr);
    }
    if (number == FinishSignal) {
      return;
    }
    const bool ending = IsEnding(number);
    if (!ending && !(number < 0 && errno == EAGAIN)) {
      continue;  // EINTR
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) {
      // The run has returned on its own: nothing of it is left to kill, and
      // Finish's signal is on its way.
      deadline.reset();
      giveUpAt.reset();
      continue;
    }
    if (giveUpAt) {
      if (ending) {
        GiveUp(SignalText(number) + " again; leaving without waiting for the command to end", ExitBySignal(number));
      }
      GiveUp("the command did not end within 5 s of the kill; leaving without waiting for it",
             timedOut_ ? ExitTimedOut : ExitBySignal(signal_));
    }
    if (ending) {
      signal_ = number;
      killSent_ = SendKill(SignalText(number));
    } else {
      timedOut_ = true;
      killSent_ = SendKill("the command ran longer than " + Seconds(*timeoutSeconds_) + " s");
    }
    giveUpAt = Clock::now() + KillGrace;
  }
}

bool RunWatch::SendKill(const std::string& reason) {
  const std::uint32_t status = CommandKill(channel_, unit_);
  const std::string what = reason + "; ";
  if (status == 0) {
    Report(what + "sent the kill for unit " + std::to_string(unit_));
  } else {
    ReportStatus(what + "the kill for unit " + std::to_string(unit_) + " could not be sent", status);
  }
  return status == 0;
}

void RunWatch::GiveUp(const std::string& reason, int exitCode) {
  Report(reason);
  std::fflush(stdout);
  if (local_ != nullptr) {
    local_->Stop();
  }
  ::_exit(exitCode);
}

}  // namespace vmcommand
