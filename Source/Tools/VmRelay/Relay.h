// qv-vm-relay: the guest endpoint of a VM target on the host. It serves the
// hypervisor device's socket <dir>/<target>.sock and gives each attached
// handle a port of its own among the VM's virtio-serial ports, reached over
// QEMU's socket for each port (PortLink.h). How a port's one byte stream
// carries session after session is the VM session protocol of
// Source/Link/VmSession.h.
//
// A host that connects while every port carries a host is answered
// ERROR_BUSY at once; one that connects while a port is ending a session
// waits for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvvm {

struct RelaySettings {
  std::string listenPath;              // served to the hypervisor device
  std::vector<std::string> portPaths;  // QEMU's socket server for each port
  std::uint32_t target = 0;
  // The VM's console log, watched for a port's runner starting again (empty:
  // not watched); that port is then connected afresh and its host's link
  // breaks.
  std::string consolePath;
};

// Runs until QEMU closes a port's socket; returns the process exit code.
int RunRelay(const RelaySettings& settings);

}  // namespace qvvm
