// The runner's command line: which endpoint it serves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Containment/Containment.h"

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
  // Listen: an admitted peer's commands run as the runner's user, not as
  // the peer's own (which a root runner does by default).
  bool runAsRunner = false;
  ContainmentMode containment = ContainmentMode::Auto;
  std::string peerDir;  // where the guest's runners pass kills (PeerKills.h); empty: none
  // Most tasks one run's group may hold (0: no limit); DefaultMaxProcesses
  // when not given.
  std::uint64_t maxProcesses = 0;
  bool maxProcessesGiven = false;
  bool help = false;
  bool version = false;
};

// Parses argv: 0, or -EINVAL when the command line is wrong, after a
// diagnostics line that says why and the usage on standard error.
int ParseRunnerOptions(int argc, const char* const* argv, RunnerOptions& options);

extern const char* const RunnerUsage;

// Loops to serve links on when --threads is not given: the cores this
// process may run on, up to MaxDefaultThreads.
inline constexpr unsigned MaxDefaultThreads = 16;
inline constexpr unsigned MaxThreads = 256;
unsigned DefaultThreads();

// A run's process limit when --max-processes is not given: an eighth of
// the tasks the system allows (the least of kernel.pid_max,
// kernel.threads-max and, for a runner that is not root, its own
// RLIMIT_NPROC), so that one run's fork storm leaves the others room.
inline constexpr std::uint64_t MaxProcessesShare = 8;
std::uint64_t DefaultMaxProcesses();

}  // namespace qv::runner
