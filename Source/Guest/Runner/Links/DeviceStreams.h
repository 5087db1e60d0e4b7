// The runner's stream endpoints: one byte stream on standard input and
// output, or a character device (a VM's virtio-serial port) that outlives
// host connections.
#pragma once

#include <string>

#include "UniqueFd.h"

namespace qv::runner {

// Opens a serial-like device for reading and writing, non-blocking.
UniqueFd OpenDevice(const std::string& path, std::string& error);

// Makes fd non-blocking and, when it is a terminal, raw: the link carries
// binary frames that no line discipline may touch. False with error set.
bool PrepareStream(int fd, std::string& error);

}  // namespace qv::runner
