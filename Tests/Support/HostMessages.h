// The host's side of the link, composed here rather than by the library so
// that tests can also send what the library never would: the attach record
// and the host messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "GuestMessages.h"

// A host header with TagHost and `payloadLength` bytes declared behind it.
Bytes HostHeader(std::uint32_t unit, std::uint32_t payloadLength);
Bytes PingMessage(std::uint32_t unit);
Bytes KillMessage(std::uint32_t unit);
Bytes RunMessage(std::uint32_t unit, const std::vector<std::string>& args);
// The 264-byte attach record for `target` and `unit`.
Bytes AttachRequest(std::uint32_t target, std::uint32_t unit);
