// The control record that attaches a device handle to the guest's command
// service, sent once per handle as both input and output of the request, and
// which the guest link carries to the guest as the link's first frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/WireFormat.h"

namespace qv {

// Device type 0x8300, function 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS.
inline constexpr std::uint32_t IOCTL_CHANNEL_ATTACH = 0x83002008;

inline constexpr std::uint32_t AttachRequestBytes = 264;
inline constexpr std::uint32_t AttachOffsetTarget = 0;
inline constexpr std::uint32_t AttachOffsetWordOne = 4;
inline constexpr std::uint32_t AttachOffsetService = 8;
inline constexpr std::uint32_t AttachOffsetUnit = 12;
inline constexpr std::uint32_t AttachWordOne = 1;

struct AttachRequest {
  std::uint8_t bytes[AttachRequestBytes];
};

// target, the word 1, TagService, unit, then 248 zero bytes.
inline AttachRequest ComposeAttachRequest(std::uint32_t attachTarget, std::uint32_t unitId) {
  AttachRequest request{};
  StoreWord(request.bytes, AttachOffsetTarget, attachTarget);
  StoreWord(request.bytes, AttachOffsetWordOne, AttachWordOne);
  StoreWord(request.bytes, AttachOffsetService, TagService);
  StoreWord(request.bytes, AttachOffsetUnit, unitId);
  return request;
}

// The first check a record fails as an attach request for the command
// service, in the order it is read. Whoever takes attach requests from a
// peer (the guest runner, the VM relay) judges them by this one rule.
enum class AttachFault : std::uint8_t { None, Length, WordOne, Service };

inline AttachFault FindAttachFault(const std::uint8_t* bytes, std::size_t count) {
  if (count != AttachRequestBytes) {
    return AttachFault::Length;
  }
  if (LoadWord(bytes, AttachOffsetWordOne) != AttachWordOne) {
    return AttachFault::WordOne;
  }
  if (LoadWord(bytes, AttachOffsetService) != TagService) {
    return AttachFault::Service;
  }
  return AttachFault::None;
}

// Whether `count` bytes are an attach request for the command service.
inline bool IsAttachRequest(const std::uint8_t* bytes, std::size_t count) {
  return FindAttachFault(bytes, count) == AttachFault::None;
}

}  // namespace qv
