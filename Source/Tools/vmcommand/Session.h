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
  std::uint32_t attachError = 0;  // 0 with no channel: the private runner did not start (reported)
  bool untrusted = false;         // the hypervisor directory was refused (reported); retrying will not help
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();
};

// Attaches as the options say. `mayGoLocal`: the action falls back to a
// private runner when the target has no endpoint, or only a stale socket
// that nobody accepts on. Never falls back when the hypervisor directory is
// not trusted, and says which directory and why. Reports other failures
// unless `quiet`.
bool Attach(const Options& options, bool mayGoLocal, Session& session, bool quiet = false);

}  // namespace vmcommand
