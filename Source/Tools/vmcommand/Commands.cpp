#include "Commands.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Win32Standin/Win32Standin.h>

#include "ExitCodes.h"
#include "LocalRunner.h"
#include "Report.h"
#include "RunWatch.h"
#include "Session.h"
#include "exports/VMCommand.h"

namespace vmcommand {
namespace {

using Clock = std::chrono::steady_clock;

// Pause between two tries of ping --wait; each failed ping has already
// waited up to its own 1000 ms.
constexpr std::chrono::milliseconds PingRetryPause{100};
constexpr std::uint32_t LargestExitStatus = 255;

// -v: the unit a kill from elsewhere would need.
void SayUnit(const Options& options) {
  if (options.verbose && options.ownUnit) {
    Report("using unit " + std::to_string(options.unit) + " of this invocation's own (vmcommand --target " +
           std::to_string(options.target) + " kill --unit " + std::to_string(options.unit) +
           " ends its commands)");
  }
}

// Where a run's output goes. The callback has no context argument, and one
// run at a time is all vmcommand does.
struct OutputSink {
  void* channel = nullptr;
  std::uint32_t unit = 0;
  int error = 0;  // the first failed write's errno; later output is dropped
};
OutputSink Sink;

// Writes each text the moment it arrives. When standard output fails (a
// pipe's reader left, a full disk), the command is killed as a pipeline's
// writer would be, since its output can go nowhere.
void QV_CALL PrintOutput(const char* text) {
  if (Sink.error != 0) {
    return;
  }
  const std::size_t length = std::strlen(text);
  if (std::fwrite(text, 1, length, stdout) == length && std::fflush(stdout) == 0) {
    return;
  }
  Sink.error = errno != 0 ? errno : EIO;
  const std::uint32_t status = CommandKill(Sink.channel, Sink.unit);
  const std::string what = std::string("cannot write the output: ") + std::strerror(Sink.error) + "; ";
  if (Sink.error != EPIPE) {
    if (status == 0) {
      Report(what + "sent the kill for unit " + std::to_string(Sink.unit));
    } else {
      ReportStatus(what + "the kill for unit " + std::to_string(Sink.unit) + " could not be sent", status);
    }
  }
}

}  // namespace

int PingCommand(const Options& options) {
  const bool waiting = options.waitSeconds.has_value();
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options.waitSeconds.value_or(0)));
  SayUnit(options);
  std::unique_ptr<LocalRunner> keptLocal;
  for (;;) {
    Session session;
    session.local = std::move(keptLocal);
    std::uint32_t status = 0;
    std::string what;
    const auto start = Clock::now();
    if (Attach(options, false, session, waiting)) {
      status = CommandPing(session.channel, options.unit);
      what = "the ping of " + TargetText(options) + " failed";
    } else {
      status = session.attachError;
      what = "cannot attach to " + TargetText(options);
    }
    if (status == 0) {
      const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      std::printf("%s answered the ping for unit %u in %.0f us\n", TargetText(options).c_str(), options.unit, micros);
      return ExitSuccess;
    }
    if (status != 0 && session.channel == nullptr && session.attachError == 0) {
      return ExitFailed;  // no status: the private runner did not start, already reported
    }
    if (!waiting || session.untrusted) {
      if (session.channel != nullptr) {
        ReportStatus(what, status);
      }
      return ExitFailed;
    }
    if (Clock::now() >= deadline) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", *options.waitSeconds);
      ReportStatus(TargetText(options) + " did not answer a ping within " + seconds + " s; last, " + what, status,
                   session.channel == nullptr ? AttachNextStep(options, status) : "");
      return ExitFailed;
    }
    keptLocal = std::move(session.local);
    session.local.reset();
    std::this_thread::sleep_for(std::min<Clock::duration>(PingRetryPause, deadline - Clock::now()));
  }
}

int KillCommand(const Options& options) {
  Session session;
  if (!Attach(options, false, session)) {
    return ExitFailed;
  }
  const std::uint32_t status = CommandKill(session.channel, options.unit);
  if (status != 0) {
    ReportStatus("the kill for unit " + std::to_string(options.unit) + " could not be sent to " + TargetText(options),
                 status);
    return ExitFailed;
  }
  if (options.verbose) {
    Report("sent the kill for unit " + std::to_string(options.unit) + " to " + TargetText(options));
  }
  return ExitSuccess;
}

int RunCommand(const Options& options) {
  // Before the platform's link starts its thread, so that Ctrl-C and the
  // like reach the watch and nothing else.
  BlockRunSignals();
  SayUnit(options);
  Session session;
  if (!Attach(options, true, session)) {
    return session.signal != 0 ? ExitBySignal(session.signal) : ExitFailed;
  }
  // A closed standard output is reported by write errors, not by death.
  ::signal(SIGPIPE, SIG_IGN);
  Sink = OutputSink{session.channel, options.unit, 0};
  std::vector<const char*> argv;
  argv.reserve(options.command.size());
  for (const std::string& arg : options.command) {
    argv.push_back(arg.c_str());
  }
  std::uint32_t exitCode = 0;
  std::uint32_t status = 0;
  bool timedOut = false;
  int signal = 0;
  {
    RunWatch watch(session.channel, options.unit, options.timeoutSeconds, session.local.get());
    status = CommandRun(session.channel, options.unit, static_cast<std::int32_t>(argv.size()), argv.data(),
                        PrintOutput, 0, &exitCode);
    watch.Finish();
    timedOut = watch.TimedOut(exitCode);
    signal = watch.Signal(exitCode);
  }
  if (status != 0) {
    ReportStatus("the run on " + TargetText(options) + " failed", status);
    return ExitFailed;
  }
  if (Sink.error == EPIPE) {
    return ExitOutputClosed;
  }
  if (Sink.error != 0) {
    return ExitFailed;
  }
  if (options.verbose) {
    Report("the command ended with exit code " + std::to_string(exitCode));
  }
  if (timedOut) {
    return ExitTimedOut;
  }
  if (signal != 0) {
    return ExitBySignal(signal);
  }
  if (exitCode > LargestExitStatus) {
    Report("the command's exit code " + std::to_string(exitCode) + " does not fit an exit status; exiting with 255");
    return static_cast<int>(LargestExitStatus);
  }
  return static_cast<int>(exitCode);
}

}  // namespace vmcommand
