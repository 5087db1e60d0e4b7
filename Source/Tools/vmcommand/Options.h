// vmcommand's command line, parsed with CLI11.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TransferOptions.h"

namespace vmcommand {

enum class Action { Ping, Kill, Run, Put, Get };

// Whether a private guest runner serves the call.
enum class LocalPolicy {
  WhenAbsent,  // run on the default target, no --target given: when it has no endpoint
  Always,      // --local
  Never,       // a --target named, or --no-local
};

// How long an attach waits for a free port when every port of the guest is
// held, unless --wait says otherwise: long enough to ride out a burst of
// parallel jobs, short enough that a guest held for good is reported soon.
inline constexpr double DefaultWaitSeconds = 5;

struct Options {
  std::uint32_t target = 1;
  std::uint32_t unit = 0;
  bool ownUnit = false;  // no --unit: the unit is this invocation's own (OwnUnit)
  LocalPolicy local = LocalPolicy::WhenAbsent;
  bool verbose = false;
  Action action = Action::Ping;
  std::optional<double> waitSeconds;     // --wait, when given
  std::optional<double> timeoutSeconds;  // run --timeout
  std::vector<std::string> command;      // run: program and arguments
  TransferOptions transfer;              // put, get, and run's options
};

// How long this invocation waits for a free port.
inline double BusyWaitSeconds(const Options& options) { return options.waitSeconds.value_or(DefaultWaitSeconds); }

// Parses argv. Returns -1 when the caller should go on, else the exit code
// to leave with (after --help, or a usage error already printed).
int ParseOptions(int argc, char** argv, Options& options);

}  // namespace vmcommand
