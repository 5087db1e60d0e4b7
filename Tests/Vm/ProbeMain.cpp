// qv-vm-probe: drives a VM target (or any target) through the library.
//
//   qv-vm-probe reattach --target N [--times N]
//   qv-vm-probe many --target N [--handles N] [--reattaches N]
//   qv-vm-probe measure --target N [--iterations N] [--warmup N] [--bytes N]
//                       [--runs N] [--file PATH] [--label NAME]
//   qv-vm-probe pings --target N [--iterations N] [--warmup N]
//   qv-vm-probe load --target N [--handles N] --command CMD --bytes N
//   qv-vm-probe keptcopy --target N --unit N --victim N
//
// The hypervisor directory is the platform's usual setting.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "ProbeChannel.h"
#include "ProbeChecks.h"
#include "ProbeKeptCopy.h"
#include "ProbeLoad.h"
#include "ProbeMeasure.h"

namespace {

constexpr const char* Usage =
    "usage: qv-vm-probe reattach|many|measure|pings|load|keptcopy --target N [--times N] [--handles N] [--reattaches N] "
    "[--iterations N] [--warmup N] [--bytes N] [--runs N] [--file PATH] [--label NAME] [--command CMD] [--unit N] "
    "[--victim N]";

std::uint64_t Number(const std::map<std::string, std::string>& options, const std::string& name,
                     std::uint64_t fallback, std::uint64_t limit) {
  const auto found = options.find(name);
  if (found == options.end()) {
    return fallback;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(found->second.c_str(), &end, 10);
  if (found->second.empty() || *end != '\0' || errno != 0 || value > limit || found->second[0] == '-') {
    qvvm::Fail("--" + name + " needs a number up to " + std::to_string(limit));
  }
  return value;
}

std::string Text(const std::map<std::string, std::string>& options, const std::string& name,
                 const std::string& fallback) {
  const auto found = options.find(name);
  return found == options.end() ? fallback : found->second;
}

}  // namespace

int main(int argc, char** argv) {
  // Each result line is out before a watchdog may end the process.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::puts(Usage);
    return argc < 2 ? 2 : 0;
  }
  const std::string command = argv[1];
  std::map<std::string, std::string> options;
  for (int i = 2; i < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) {
      qvvm::Fail(std::string("bad argument '") + argv[i] + "'\n" + Usage);
    }
    options[argv[i] + 2] = argv[i + 1];
  }
  if (options.count("target") == 0) {
    qvvm::Fail(std::string("--target is required\n") + Usage);
  }
  const auto target = static_cast<std::uint32_t>(Number(options, "target", 0, UINT32_MAX));

  if (command == "reattach") {
    qvvm::CheckReattach(target, static_cast<std::uint32_t>(Number(options, "times", 20, 100000)));
  } else if (command == "many") {
    qvvm::CheckManyHandles(target, static_cast<std::uint32_t>(Number(options, "handles", 16, 1000)),
                           static_cast<std::uint32_t>(Number(options, "reattaches", 10, 10000)));
  } else if (command == "measure") {
    qvvm::MeasureSettings settings;
    settings.target = target;
    settings.iterations = static_cast<std::uint32_t>(Number(options, "iterations", 200, 1000000));
    settings.warmup = static_cast<std::uint32_t>(Number(options, "warmup", 10, 1000000));
    settings.streamBytes = Number(options, "bytes", 64ull << 20, 1ull << 34);
    settings.streamRuns = static_cast<std::uint32_t>(Number(options, "runs", 3, 1000));
    settings.streamFile = Text(options, "file", "/tmp/qv-probe-stream");
    settings.label = Text(options, "label", "target " + std::to_string(target));
    qvvm::Measure(settings);
  } else if (command == "pings") {
    qvvm::MeasurePings(target, static_cast<std::uint32_t>(Number(options, "iterations", 200, 1000000)),
                       static_cast<std::uint32_t>(Number(options, "warmup", 10, 1000000)));
  } else if (command == "load") {
    qvvm::LoadSettings settings;
    settings.target = target;
    settings.handles = static_cast<std::uint32_t>(Number(options, "handles", 1, 1000));
    settings.command = Text(options, "command", "");
    settings.bytesPerHandle = Number(options, "bytes", 0, 1ull << 40);
    if (settings.command.empty()) {
      qvvm::Fail(std::string("load needs --command\n") + Usage);
    }
    qvvm::MeasureLoad(settings);
  } else if (command == "keptcopy") {
    qvvm::HoldKeptCopy(target, static_cast<std::uint32_t>(Number(options, "unit", 1, UINT32_MAX)),
                       static_cast<std::uint32_t>(Number(options, "victim", 2, UINT32_MAX)));
  } else {
    qvvm::Fail("unknown command '" + command + "'\n" + Usage);
  }
  return 0;
}
