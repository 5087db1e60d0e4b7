// qv-vm-relay --listen PATH --port PATH [--port PATH ...] --target N [--console PATH]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Relay.h"

namespace {

constexpr const char* Usage = "usage: qv-vm-relay --listen PATH --port PATH [--port PATH ...] --target N [--console PATH]\n"
    "  each --port is QEMU's socket for one virtio-serial port, in the order of\n"
    "  the ports' indexes, which the guest's console lines name\n";

}  // namespace

int main(int argc, char** argv) {
  qvvm::RelaySettings settings;
  bool haveTarget = false;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) {
      std::fputs(Usage, stderr);
      return 2;
    }
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--listen") {
      settings.listenPath = value;
    } else if (name == "--port") {
      settings.portPaths.emplace_back(value);
    } else if (name == "--console") {
      settings.consolePath = value;
    } else if (name == "--target") {
      char* end = nullptr;
      errno = 0;
      const unsigned long long number = std::strtoull(value, &end, 10);
      if (*value == '\0' || *value == '-' || *end != '\0' || errno != 0 || number > UINT32_MAX) {
        std::fputs(Usage, stderr);
        return 2;
      }
      settings.target = static_cast<std::uint32_t>(number);
      haveTarget = true;
    } else {
      std::fputs(Usage, stderr);
      return 2;
    }
  }
  if (settings.listenPath.empty() || settings.portPaths.empty() || !haveTarget) {
    std::fputs(Usage, stderr);
    return 2;
  }
  return qvvm::RunRelay(settings);
}
