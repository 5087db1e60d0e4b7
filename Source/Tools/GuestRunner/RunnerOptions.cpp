#include "RunnerOptions.h"

#include <cstring>

namespace qv::runner {

const char* const RunnerUsage =
    "usage: qv-guest-runner (--listen PATH | --stdio | --device PATH)\n"
    "\n"
    "Serves guest links for the host's command library: answers pings, runs\n"
    "commands (no shell) and streams their output and exit codes back.\n"
    "\n"
    "  --listen PATH   serve the Unix socket PATH, one connection per attached handle\n"
    "  --stdio         serve one link on standard input and output\n"
    "  --device PATH   serve a serial-like device (a virtio-serial port) that hosts\n"
    "                  connect to one after another\n"
    "  --help          print this text\n"
    "\n"
    "Exit codes reported for a command: its own exit status, 128 + N when\n"
    "signal N ended it, 127 when it cannot be found, 126 when it cannot be run.\n";

std::string ParseRunnerOptions(int argc, const char* const* argv, RunnerOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    ServeMode mode = ServeMode::None;
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      options.help = true;
      continue;
    }
    if (std::strcmp(arg, "--listen") == 0) {
      mode = ServeMode::Listen;
    } else if (std::strcmp(arg, "--device") == 0) {
      mode = ServeMode::Device;
    } else if (std::strcmp(arg, "--stdio") == 0) {
      mode = ServeMode::Stdio;
    } else {
      return std::string("unknown argument '") + arg + "'";
    }
    if (options.mode != ServeMode::None) {
      return "give exactly one of --listen, --stdio and --device";
    }
    options.mode = mode;
    if (mode != ServeMode::Stdio) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        return std::string(arg) + " needs a path";
      }
      options.path = argv[++i];
    }
  }
  if (options.mode == ServeMode::None && !options.help) {
    return "give one of --listen, --stdio and --device";
  }
  return {};
}

}  // namespace qv::runner
