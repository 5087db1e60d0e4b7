#include "RunnerOptions.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qv::runner {

const char* const RunnerUsage =
    "Usage: qv-guest-runner --listen PATH [--threads N] [--allow-uid ID]... [--allow-gid ID]...\n"
    "  or:  qv-guest-runner --stdio\n"
    "  or:  qv-guest-runner --device PATH [--device PATH]...\n"
    "\n"
    "Serves guest links for the host's command library: answers pings, runs\n"
    "commands (no shell) and streams their output and exit codes back.\n"
    "\n"
    "  --listen PATH   serve the Unix socket PATH, one connection per attached handle\n"
    "  --threads N     serve those connections on at most N threads (default: the\n"
    "                  number of cores, at most 16)\n"
    "  --allow-uid ID  admit connections from uid ID too (repeatable)\n"
    "  --allow-gid ID  admit connections from gid ID too (repeatable); without\n"
    "                  these, only the runner's own uid and root are admitted.\n"
    "                  PATH's directory is created 0700 if absent and must not be\n"
    "                  writable by others; the socket is 0600, or 0666 once other\n"
    "                  peers are allowed, the peer check then deciding alone\n"
    "  --stdio         serve one link on standard input and output\n"
    "  --device PATH   serve a serial-like device (a virtio-serial port) that hosts\n"
    "                  connect to one after another; repeated, one runner serves\n"
    "                  each device as a port of its own (its runs and detaches\n"
    "                  its own; units are the guest's, as on every link)\n"
    "  --containment M\n"
    "                    with any of them, what holds each run: a cgroup v2 group\n"
    "                    of its own (cgroup), a subreaper shepherd process\n"
    "                    (subreaper), or a group when one can be made (auto, the\n"
    "                    default)\n"
    "  --peer-dir DIR\n"
    "                    with any of them, share kills with the guest's other\n"
    "                    runners: a kill of a unit on any of them ends that\n"
    "                    unit's runs on all that name DIR (made 0700 if absent,\n"
    "                    refused if others may write it; only the runner's own\n"
    "                    user may send a kill there)\n"
    "  --help          print this text\n"
    "  --version       print the name and version\n"
    "\n"
    "Exit codes reported for a command: its own exit status, 128 + N when\n"
    "signal N ended it, 127 when it cannot be found, 126 when it cannot be run.\n";

namespace {

constexpr int DecimalBase = 10;

// A uid or gid: decimal, and not the (uid_t)-1 that means "no change".
bool ParseId(const char* text, unsigned long& id) {
  char* end = nullptr;
  errno = 0;
  id = std::strtoul(text, &end, DecimalBase);
  return errno == 0 && end != text && *end == '\0' && text[0] != '-' && id < 0xFFFFFFFFul;
}

// The arguments being read: at names the current one.
struct ArgCursor {
  int argc = 0;
  const char* const* argv = nullptr;
  int at = 0;
  bool HasValue() const { return at + 1 < argc; }
  const char* Value() { return argv[++at]; }
};

std::string ParseThreads(ArgCursor& cursor, RunnerOptions& options) {
  if (!cursor.HasValue()) {
    return "--threads needs a number";
  }
  const char* text = cursor.Value();
  char* end = nullptr;
  errno = 0;
  const unsigned long count = std::strtoul(text, &end, DecimalBase);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || count == 0 || count > MaxThreads) {
    return std::string("--threads wants 1 to ") + std::to_string(MaxThreads) + ", not '" + text + "'";
  }
  options.threads = static_cast<unsigned>(count);
  return {};
}

std::string ParseAllow(const char* arg, ArgCursor& cursor, RunnerOptions& options) {
  unsigned long id = 0;
  if (!cursor.HasValue() || !ParseId(cursor.argv[cursor.at + 1], id)) {
    return std::string(arg) + " wants a number";
  }
  ++cursor.at;
  if (std::strcmp(arg, "--allow-uid") == 0) {
    options.allowUids.push_back(static_cast<uid_t>(id));
  } else {
    options.allowGids.push_back(static_cast<gid_t>(id));
  }
  return {};
}

std::string ParseServeMode(const char* arg, ArgCursor& cursor, RunnerOptions& options) {
  ServeMode mode = ServeMode::None;
  if (std::strcmp(arg, "--listen") == 0) {
    mode = ServeMode::Listen;
  } else if (std::strcmp(arg, "--device") == 0) {
    mode = ServeMode::Device;
  } else if (std::strcmp(arg, "--stdio") == 0) {
    mode = ServeMode::Stdio;
  } else {
    return std::string("unknown argument '") + arg + "'";
  }
  if (options.mode != ServeMode::None && !(mode == ServeMode::Device && options.mode == ServeMode::Device)) {
    return "give exactly one of --listen, --stdio and --device";
  }
  options.mode = mode;
  if (mode == ServeMode::Stdio) {
    return {};
  }
  if (!cursor.HasValue() || cursor.argv[cursor.at + 1][0] == '\0') {
    return std::string(arg) + " needs a path";
  }
  const char* path = cursor.Value();
  if (mode == ServeMode::Listen) {
    options.path = path;
    return {};
  }
  if (std::find(options.devices.begin(), options.devices.end(), path) != options.devices.end()) {
    return std::string("--device ") + path + " is given twice";
  }
  options.devices.emplace_back(path);
  return {};
}

std::string ParseOne(ArgCursor& cursor, RunnerOptions& options) {
  const char* arg = cursor.argv[cursor.at];
  if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
    options.help = true;
    return {};
  }
  if (std::strcmp(arg, "--version") == 0) {
    options.version = true;
    return {};
  }
  if (std::strcmp(arg, "--threads") == 0) {
    return ParseThreads(cursor, options);
  }
  if (std::strcmp(arg, "--allow-uid") == 0 || std::strcmp(arg, "--allow-gid") == 0) {
    return ParseAllow(arg, cursor, options);
  }
  if (std::strcmp(arg, "--peer-dir") == 0) {
    if (!cursor.HasValue() || cursor.argv[cursor.at + 1][0] == '\0') {
      return "--peer-dir needs a directory";
    }
    options.peerDir = cursor.Value();
    return {};
  }
  if (std::strcmp(arg, "--containment") == 0) {
    if (!cursor.HasValue() || !ParseContainmentMode(cursor.Value(), options.containment)) {
      return "--containment wants auto, cgroup or subreaper";
    }
    return {};
  }
  return ParseServeMode(arg, cursor, options);
}

std::string CheckCombination(const RunnerOptions& options) {
  if (options.mode == ServeMode::None && !options.help && !options.version) {
    return "give one of --listen, --stdio and --device";
  }
  if (options.threads != 0 && options.mode != ServeMode::Listen) {
    return "--threads goes with --listen only";
  }
  if ((!options.allowUids.empty() || !options.allowGids.empty()) && options.mode != ServeMode::Listen) {
    return "--allow-uid and --allow-gid go with --listen only";
  }
  return {};
}

}  // namespace

std::string ParseRunnerOptions(int argc, const char* const* argv, RunnerOptions& options) {
  ArgCursor cursor{argc, argv, 1};
  for (; cursor.at < argc; ++cursor.at) {
    std::string problem = ParseOne(cursor, options);
    if (!problem.empty()) {
      return problem;
    }
  }
  return CheckCombination(options);
}

unsigned DefaultThreads() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  int count = 1;
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0) {
    count = CPU_COUNT(&cores);
  }
  return static_cast<unsigned>(std::clamp(count, 1, static_cast<int>(MaxDefaultThreads)));
}

}  // namespace qv::runner
