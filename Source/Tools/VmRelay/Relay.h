// qv-vm-relay: the guest endpoint of a VM target on the host. It serves the
// hypervisor device's socket <dir>/<target>.sock and carries one attached
// handle at a time over QEMU's socket for the VM's virtio-serial port, which
// it keeps connected for the VM's whole life.
//
// The port is one byte stream for host after host, and the guest learns of a
// host connection's end later than it reads the next host's bytes. So the
// relay never lets the guest see hosts come and go: it marks where one host's
// session ends in the stream itself, with an attach request of its own, after
// which the guest's runner kills that host's commands and answers; the relay
// swallows that answer and what came before it. A host that connects while
// another is attached is refused at once with ERROR_BUSY.
#pragma once

#include <cstdint>
#include <string>

namespace qvvm {

struct RelaySettings {
  std::string listenPath;  // served to the hypervisor device
  std::string portPath;    // QEMU's socket server for the virtio-serial port
  std::uint32_t target = 0;
  // The VM's console log, watched for the runner starting again (empty: not
  // watched). A runner that restarted lost the stream, so the relay starts
  // the port's connection afresh and the attached host's link breaks.
  std::string consolePath;
};

// Runs until QEMU closes the port's socket; returns the process exit code.
int RunRelay(const RelaySettings& settings);

}  // namespace qvvm
