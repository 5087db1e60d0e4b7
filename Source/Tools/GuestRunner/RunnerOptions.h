// The runner's command line: which endpoint it serves.
#pragma once

#include <string>

namespace qv::runner {

enum class ServeMode { None, Listen, Stdio, Device };

struct RunnerOptions {
  ServeMode mode = ServeMode::None;
  std::string path;  // the socket or device, for Listen and Device
  bool help = false;
};

// Parses argv; returns an empty string, or why the command line is wrong.
std::string ParseRunnerOptions(int argc, const char* const* argv, RunnerOptions& options);

extern const char* const RunnerUsage;

}  // namespace qv::runner
