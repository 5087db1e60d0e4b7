#include "Session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <Win32Standin/Win32Standin.h>

#include "HypervisorDir.h"
#include "Report.h"
#include "RunWatch.h"
#include "StatusText.h"
#include "exports/VMCommand.h"

namespace vmcommand {
namespace {

using Clock = std::chrono::steady_clock;

// Between two attaches while every port is held: a port is handed on at
// once when its holder leaves, so a short pause finds it soon.
constexpr std::chrono::milliseconds BusyRetryPause{50};

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// Tries the attach until it is not refused as busy, --wait has passed, or
// an ending signal comes (then 0 and session.signal).
void* AttachWhilePortsHeld(const Options& options, Session& session) {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(BusyWaitSeconds(options)));
  for (;;) {
    void* channel = CommandAttach(options.target, options.unit);
    if (channel != nullptr) {
      return channel;
    }
    session.attachError = GetLastError();
    const auto now = Clock::now();
    if (session.attachError != ERROR_BUSY || now >= deadline) {
      return nullptr;
    }
    session.signal = PauseUnlessSignalled(std::min<Clock::duration>(BusyRetryPause, deadline - now));
    if (session.signal != 0) {
      Report(SignalText(session.signal) + " while waiting for a free port of " + TargetText(options));
      session.attachError = 0;
      return nullptr;
    }
  }
}

}  // namespace

std::string AttachNextStep(const Options& options, std::uint32_t status) {
  const std::string socket = qv::link::TargetSocketPath(qv::link::HypervisorDir(), options.target);
  const std::string start = "(a VM: scripts/vm/start-vm " + std::to_string(options.target) + ")";
  switch (status) {
    case ERROR_FILE_NOT_FOUND:
      return "Nothing serves " + socket + ": start " + TargetText(options) + " first " + start;
    case ERROR_NOT_READY:
      return "Nothing accepts on that socket: start " + TargetText(options) + " again " + start;
    case ERROR_BUSY:
      return "Every port stayed held for " + SecondsText(BusyWaitSeconds(options)) +
             " s: try again later, or give --wait SECONDS to wait longer";
    default:
      return "";
  }
}

namespace {

bool StartLocal(const Options& options, Session& session) {
  std::string error;
  session.local = LocalRunner::Start(options.target, error);
  if (!session.local) {
    Report(error);
    return false;
  }
  if (options.verbose) {
    Report("serving " + TargetText(options) + " by a private qv-guest-runner in " + session.local->Directory());
  }
  return true;
}

// The failures an endpoint in the hypervisor directory can cause: none
// there, a stale socket, or the device refusing the directory.
bool MayBeTheDirectory(std::uint32_t status) {
  return status == ERROR_FILE_NOT_FOUND || status == ERROR_NOT_READY || status == ERROR_ACCESS_DENIED;
}

// Whoever can write in an untrusted directory can pose as the guest; a
// private runner in its place would hide that, so the attach ends here.
bool RefuseUntrustedDirectory(const Options& options, Session& session) {
  std::string why;
  if (qv::link::CheckHypervisorDir(qv::link::HypervisorDir(), why) != qv::link::DirTrust::Untrusted) {
    return false;
  }
  session.attachError = ERROR_ACCESS_DENIED;
  session.untrusted = true;
  Report("cannot attach to " + TargetText(options) +
         ": the hypervisor directory is not trusted, as another user could pose as the guest there: " + why + " (" +
         StatusLabel(ERROR_ACCESS_DENIED) + ")");
  return true;
}

}  // namespace

std::string TargetText(const Options& options) { return "target " + std::to_string(options.target); }

Session::~Session() {
  if (channel != nullptr) {
    CloseHandle(channel);
  }
  if (local) {
    local->Stop();
  }
}

bool Attach(const Options& options, bool mayGoLocal, Session& session, bool quiet) {
  if (options.local == LocalPolicy::Always && !session.local && !StartLocal(options, session)) {
    return false;
  }
  session.channel = AttachWhilePortsHeld(options, session);
  if (session.channel != nullptr) {
    return true;
  }
  if (session.signal != 0) {
    return false;
  }
  const bool viaMachineDir = !session.local;  // not through a private runner of ours
  if (viaMachineDir && MayBeTheDirectory(session.attachError) && RefuseUntrustedDirectory(options, session)) {
    return false;
  }
  const std::string socket = qv::link::TargetSocketPath(qv::link::HypervisorDir(), options.target);
  const bool stale = viaMachineDir && session.attachError == ERROR_NOT_READY;
  if (viaMachineDir && mayGoLocal && options.local == LocalPolicy::WhenAbsent &&
      (session.attachError == ERROR_FILE_NOT_FOUND || stale)) {
    Report((stale ? TargetText(options) + "'s socket " + socket + " is stale (nothing accepts on it)"
                  : TargetText(options) + " has no guest endpoint") +
           "; running the command on a private local qv-guest-runner");
    if (!StartLocal(options, session)) {
      return false;
    }
    session.channel = CommandAttach(options.target, options.unit);
    if (session.channel != nullptr) {
      return true;
    }
    session.attachError = GetLastError();
  }
  if (!quiet) {
    ReportStatus("cannot attach to " + TargetText(options) + (stale && !session.local ? " at " + socket : ""),
                 session.attachError, session.local ? "" : AttachNextStep(options, session.attachError));
  }
  return false;
}

}  // namespace vmcommand
