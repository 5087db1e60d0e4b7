// qv-vm-relay --listen PATH --port PATH [--port PATH ...] --target N [--console PATH]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QvVersion.h"
#include "Relay.h"

namespace {

constexpr const char* Usage = "Usage: qv-vm-relay --listen PATH --port PATH [--port PATH ...] --target N [--console PATH]\n"
    "  each --port is QEMU's socket for one virtio-serial port, in the order of\n"
    "  the ports' indexes, which the guest's console lines name\n";

constexpr const char* Help =
    "\n"
    "Serves a VM target's guest endpoint on the host: gives each attached handle\n"
    "one of the VM's virtio-serial ports, through QEMU's socket for it, and hands\n"
    "a handle that asks the port's socket itself; a host that comes while every\n"
    "port is held is refused with ERROR_BUSY.\n"
    "\n"
    "  --listen PATH   the socket to serve, <hypervisor dir>/<target>.sock\n"
    "  --port PATH     QEMU's socket server for the guest's virtio-serial port\n"
    "  --target N      the attach target number this endpoint serves\n"
    "  --console PATH  the VM's console log, watched for the guest's runner\n"
    "                  starting again (the port's stream is then started afresh)\n"
    "  --help          print this text\n"
    "  --version       print the name and version\n"
    "\n"
    "It runs until QEMU closes the port's socket.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(Usage, stdout);
    std::fputs(Help, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("qv-vm-relay " QV_PROJECT_VERSION);
    return 0;
  }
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
