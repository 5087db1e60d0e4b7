#include "Serving/RunnerOptions.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Base/Diagnostics.h"

namespace qv::runner {

const char* const RunnerUsage =
    "Usage: qv-guest-runner --listen PATH [--threads N] [--allow-uid ID]... [--allow-gid ID]...\n"
    "                       [--run-as-runner]\n"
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
    "                  peers are allowed, the peer check then deciding alone.\n"
    "                  A root runner starts an admitted peer's commands as the\n"
    "                  peer's uid, gid and supplementary groups (as it connected),\n"
    "                  and that peer's kills reach only the runs of its own uid\n"
    "  --run-as-runner\n"
    "                    run admitted peers' commands as the runner's user\n"
    "                    instead, sharing its unit numbers\n"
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
    "  --max-processes N\n"
    "                    with any of them, most processes and threads one run may\n"
    "                    have at once, where runs have groups and the pids\n"
    "                    controller can be enabled (default: an eighth of what the\n"
    "                    system allows; 0: no limit)\n"
    "  --help          print this text\n"
    "  --version       print the name and version\n"
    "\n"
    "Exit codes reported for a command: its own exit status, 128 + N when\n"
    "signal N ended it, 127 when it cannot be found, 126 when it cannot be run\n"
    "(the runner out of descriptors or processes included).\n";

namespace {

constexpr int DecimalBase = 10;
// How long the refusal's line may take to reach standard error before the
// usage follows it.
constexpr std::chrono::milliseconds UsagePatience{200};
// pids.max takes at most what a pid can be.
constexpr unsigned long long MaxProcessesLimit = 4194304;

// A uid or gid: decimal, and not the (uid_t)-1 that means "no change".
bool ParseId(const char* text, unsigned long& id) {
  char* end = nullptr;
  errno = 0;
  id = std::strtoul(text, &end, DecimalBase);
  return errno == 0 && end != text && *end == '\0' && text[0] != '-' && id < 0xFFFFFFFFul;
}

// A refused command line: its detail as a diagnostics line.
int Refuse(const std::string& why) {
  DiagnoseRunner(why);
  return -EINVAL;
}

// The arguments being read: at names the current one.
struct ArgCursor {
  int argc = 0;
  const char* const* argv = nullptr;
  int at = 0;
  bool HasValue() const { return at + 1 < argc; }
  const char* Value() { return argv[++at]; }
};

int ParseThreads(ArgCursor& cursor, RunnerOptions& options) {
  if (!cursor.HasValue()) {
    return Refuse("--threads needs a number");
  }
  const char* text = cursor.Value();
  char* end = nullptr;
  errno = 0;
  const unsigned long count = std::strtoul(text, &end, DecimalBase);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || count == 0 || count > MaxThreads) {
    return Refuse(std::string("--threads wants 1 to ") + std::to_string(MaxThreads) + ", not '" + text + "'");
  }
  options.threads = static_cast<unsigned>(count);
  return 0;
}

int ParseMaxProcesses(ArgCursor& cursor, RunnerOptions& options) {
  if (!cursor.HasValue()) {
    return Refuse("--max-processes needs a number");
  }
  const char* text = cursor.Value();
  char* end = nullptr;
  errno = 0;
  const unsigned long long count = std::strtoull(text, &end, DecimalBase);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || count > MaxProcessesLimit) {
    return Refuse(std::string("--max-processes wants 0 to ") + std::to_string(MaxProcessesLimit) + ", not '" + text + "'");
  }
  options.maxProcesses = count;
  options.maxProcessesGiven = true;
  return 0;
}

int ParseAllow(const char* arg, ArgCursor& cursor, RunnerOptions& options) {
  unsigned long id = 0;
  if (!cursor.HasValue() || !ParseId(cursor.argv[cursor.at + 1], id)) {
    return Refuse(std::string(arg) + " wants a number");
  }
  ++cursor.at;
  if (std::strcmp(arg, "--allow-uid") == 0) {
    options.allowUids.push_back(static_cast<uid_t>(id));
  } else {
    options.allowGids.push_back(static_cast<gid_t>(id));
  }
  return 0;
}

int ParseServeMode(const char* arg, ArgCursor& cursor, RunnerOptions& options) {
  ServeMode mode = ServeMode::None;
  if (std::strcmp(arg, "--listen") == 0) {
    mode = ServeMode::Listen;
  } else if (std::strcmp(arg, "--device") == 0) {
    mode = ServeMode::Device;
  } else if (std::strcmp(arg, "--stdio") == 0) {
    mode = ServeMode::Stdio;
  } else {
    return Refuse(std::string("unknown argument '") + arg + "'");
  }
  if (options.mode != ServeMode::None && !(mode == ServeMode::Device && options.mode == ServeMode::Device)) {
    return Refuse("give exactly one of --listen, --stdio and --device");
  }
  options.mode = mode;
  if (mode == ServeMode::Stdio) {
    return 0;
  }
  if (!cursor.HasValue() || cursor.argv[cursor.at + 1][0] == '\0') {
    return Refuse(std::string(arg) + " needs a path");
  }
  const char* path = cursor.Value();
  if (mode == ServeMode::Listen) {
    options.path = path;
    return 0;
  }
  if (std::find(options.devices.begin(), options.devices.end(), path) != options.devices.end()) {
    return Refuse(std::string("--device ") + path + " is given twice");
  }
  options.devices.emplace_back(path);
  return 0;
}

int ParseOne(ArgCursor& cursor, RunnerOptions& options) {
  const char* arg = cursor.argv[cursor.at];
  if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
    options.help = true;
    return 0;
  }
  if (std::strcmp(arg, "--version") == 0) {
    options.version = true;
    return 0;
  }
  if (std::strcmp(arg, "--threads") == 0) {
    return ParseThreads(cursor, options);
  }
  if (std::strcmp(arg, "--allow-uid") == 0 || std::strcmp(arg, "--allow-gid") == 0) {
    return ParseAllow(arg, cursor, options);
  }
  if (std::strcmp(arg, "--peer-dir") == 0) {
    if (!cursor.HasValue() || cursor.argv[cursor.at + 1][0] == '\0') {
      return Refuse("--peer-dir needs a directory");
    }
    options.peerDir = cursor.Value();
    return 0;
  }
  if (std::strcmp(arg, "--max-processes") == 0) {
    return ParseMaxProcesses(cursor, options);
  }
  if (std::strcmp(arg, "--run-as-runner") == 0) {
    options.runAsRunner = true;
    return 0;
  }
  if (std::strcmp(arg, "--containment") == 0) {
    if (!cursor.HasValue() || !ParseContainmentMode(cursor.Value(), options.containment)) {
      return Refuse("--containment wants auto, cgroup or subreaper");
    }
    return 0;
  }
  return ParseServeMode(arg, cursor, options);
}

int CheckCombination(const RunnerOptions& options) {
  if (options.mode == ServeMode::None && !options.help && !options.version) {
    return Refuse("give one of --listen, --stdio and --device");
  }
  if (options.threads != 0 && options.mode != ServeMode::Listen) {
    return Refuse("--threads goes with --listen only");
  }
  if ((!options.allowUids.empty() || !options.allowGids.empty()) && options.mode != ServeMode::Listen) {
    return Refuse("--allow-uid and --allow-gid go with --listen only");
  }
  if (options.runAsRunner && options.mode != ServeMode::Listen) {
    return Refuse("--run-as-runner goes with --listen only");
  }
  return 0;
}

}  // namespace

int ParseRunnerOptions(int argc, const char* const* argv, RunnerOptions& options) {
  ArgCursor cursor{argc, argv, 1};
  int parsed = 0;
  for (; parsed == 0 && cursor.at < argc; ++cursor.at) {
    parsed = ParseOne(cursor, options);
  }
  if (parsed == 0 && !options.maxProcessesGiven) {
    options.maxProcesses = DefaultMaxProcesses();
  }
  if (parsed == 0) {
    parsed = CheckCombination(options);
  }
  if (parsed < 0) {
    // The usage after the line that says what is wrong.
    FlushDiagnostics(UsagePatience);
    std::fprintf(stderr, "\n%s", RunnerUsage);
  }
  return parsed;
}

namespace {

// A number from a /proc/sys file, or `otherwise`.
std::uint64_t ReadSysctl(const char* path, std::uint64_t otherwise) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) {
    return otherwise;
  }
  unsigned long long value = 0;
  const bool read = std::fscanf(file, "%llu", &value) == 1;
  std::fclose(file);
  return read && value != 0 ? value : otherwise;
}

}  // namespace

std::uint64_t DefaultMaxProcesses() {
  std::uint64_t allowed = std::min(ReadSysctl("/proc/sys/kernel/pid_max", MaxProcessesLimit),
                                   ReadSysctl("/proc/sys/kernel/threads-max", MaxProcessesLimit));
  rlimit processes{};
  if (::geteuid() != 0 && ::getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY) {
    allowed = std::min<std::uint64_t>(allowed, processes.rlim_cur);
  }
  return std::max<std::uint64_t>(allowed / MaxProcessesShare, 1);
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
