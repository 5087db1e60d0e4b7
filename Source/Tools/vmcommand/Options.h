// vmcommand's command line, parsed with CLI11.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vmcommand {

enum class Action { Ping, Kill, Run };

// Whether a private guest runner serves the call.
enum class LocalPolicy {
  WhenAbsent,  // run only: when the target has no endpoint
  Always,      // --local
  Never,       // --no-local
};

struct Options {
  std::uint32_t target = 1;
  std::uint32_t unit = 0;
  bool ownUnit = false;  // no --unit: the unit is this invocation's own (OwnUnit)
  LocalPolicy local = LocalPolicy::WhenAbsent;
  bool verbose = false;
  Action action = Action::Ping;
  std::optional<double> waitSeconds;     // ping --wait
  std::optional<double> timeoutSeconds;  // run --timeout
  std::vector<std::string> command;      // run: program and arguments
};

// Parses argv. Returns -1 when the caller should go on, else the exit code
// to leave with (after --help, or a usage error already printed).
int ParseOptions(int argc, char** argv, Options& options);

}  // namespace vmcommand
