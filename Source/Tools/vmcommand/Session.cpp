#include "Session.h"

#include <Win32Standin/Win32Standin.h>

#include "HypervisorDir.h"
#include "Report.h"
#include "StatusText.h"
#include "exports/VMCommand.h"

namespace vmcommand {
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
  session.channel = CommandAttach(options.target, options.unit);
  if (session.channel != nullptr) {
    return true;
  }
  session.attachError = GetLastError();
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
                 session.attachError);
  }
  return false;
}

}  // namespace vmcommand
