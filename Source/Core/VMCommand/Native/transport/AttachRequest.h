// The control record that attaches a device handle to the guest's command
// service, sent once per handle as both input and output of the request.
#pragma once

#include <cstdint>

#include "protocol/ChannelMessage.h"

namespace qv {

// Device type 0x8300, function 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS.
inline constexpr std::uint32_t IOCTL_CHANNEL_ATTACH = 0x83002008;

inline constexpr std::uint32_t AttachRequestBytes = 264;

struct AttachRequest {
  std::uint8_t bytes[AttachRequestBytes];
};

// target, the word 1, TagService, unit, then 248 zero bytes.
inline AttachRequest ComposeAttachRequest(std::uint32_t attachTarget, std::uint32_t unitId) {
  AttachRequest request{};
  StoreWord(request.bytes, 0, attachTarget);
  StoreWord(request.bytes, 4, 1);
  StoreWord(request.bytes, 8, TagService);
  StoreWord(request.bytes, 12, unitId);
  return request;
}

}  // namespace qv
