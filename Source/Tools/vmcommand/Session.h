// An attached handle, and the private runner behind it when there is one;
// and the attach, which decides when a private runner serves the call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "LocalRunner.h"
#include "Options.h"

namespace vmcommand {

std::string TargetText(const Options& options);

// The handle is closed before the runner stops.
struct Session {
  std::unique_ptr<LocalRunner> local;
  void* channel = nullptr;
  std::uint32_t attachError = 0;  // 0 with no channel: the private runner did not start, or a signal (reported)
  bool untrusted = false;         // the hypervisor directory was refused (reported); retrying will not help
  int signal = 0;                 // a signal that ended the wait for a free port (reported)
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();
};

// Attaches as the options say. While every port of the guest is held, tries
// again until --wait has passed, or until a blocked ending signal comes
// (a run's). A private runner serves the call only as options.local says:
// with WhenAbsent, when the target has no endpoint, or only a stale socket
// that nobody accepts on, and only where `mayGoLocal`. Never falls back when
// the hypervisor directory is not trusted, and says which directory and why.
// Reports other failures, with what to do next, unless `quiet`.
bool Attach(const Options& options, bool mayGoLocal, Session& session, bool quiet = false);

// What to do about an attach that failed with `status` through the
// machine's hypervisor directory; empty where there is nothing to say.
std::string AttachNextStep(const Options& options, std::uint32_t status);

}  // namespace vmcommand
