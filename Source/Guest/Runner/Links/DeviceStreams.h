// The runner's stream endpoints: one byte stream on standard input and
// output, or a character device (a VM's virtio-serial port) that outlives
// host connections.
#pragma once

#include <string>

#include "UniqueFd.h"

namespace qv::runner {

// Opens a serial-like device for reading and writing, non-blocking, into
// `device`: 0, or -errno (a diagnostics line names the step that failed).
int OpenDevice(const std::string& path, UniqueFd& device);

// Makes fd non-blocking and, when it is a terminal, raw: the link carries
// binary frames that no line discipline may touch. 0, or -errno (a
// diagnostics line names the step that failed).
int PrepareStream(int fd);

}  // namespace qv::runner
