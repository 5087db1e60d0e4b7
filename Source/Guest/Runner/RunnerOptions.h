// The runner's command line: which endpoint it serves.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "Containment.h"

namespace qv::runner {

enum class ServeMode { None, Listen, Stdio, Device };

struct RunnerOptions {
  ServeMode mode = ServeMode::None;
  std::string path;  // the socket, for Listen
  std::vector<std::string> devices;  // Device: each a link of its own
  unsigned threads = 0;  // Listen: most loops serving links; 0 picks by cores
  // Listen: peers admitted besides the runner's own uid and root.
  std::vector<uid_t> allowUids;
  std::vector<gid_t> allowGids;
  ContainmentMode containment = ContainmentMode::Auto;
  std::string peerDir;  // where the guest's runners pass kills (PeerKills.h); empty: none
  bool help = false;
  bool version = false;
};

// Parses argv; returns an empty string, or why the command line is wrong.
std::string ParseRunnerOptions(int argc, const char* const* argv, RunnerOptions& options);

extern const char* const RunnerUsage;

// Loops to serve links on when --threads is not given: the cores this
// process may run on, up to MaxDefaultThreads.
inline constexpr unsigned MaxDefaultThreads = 16;
inline constexpr unsigned MaxThreads = 256;
unsigned DefaultThreads();

}  // namespace qv::runner
