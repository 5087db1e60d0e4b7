#include "Links/HostMessage.h"

#include <cstdio>
#include <cstring>

namespace qv::runner {
namespace {

std::string Describe(const char* format, unsigned long long a, unsigned long long b = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// Splits the run's string area into exactly argc NUL-terminated strings.
std::string DecodeRunArguments(const std::uint8_t* bytes, std::size_t count, HostMessage& message) {
  if (count < RunMessageMinBytes) {
    return Describe("run message of %llu bytes is shorter than %llu", count, RunMessageMinBytes);
  }
  const auto argc = static_cast<std::int32_t>(LoadWord(bytes, OffsetRunArgc));
  if (argc < 0) {
    return Describe("run message has a negative argument count (%llu)",
                    static_cast<unsigned long long>(static_cast<std::uint32_t>(argc)));
  }
  // Each string takes at least its NUL byte, so the area bounds the count.
  std::size_t position = OffsetRunStrings;
  const std::size_t area = count - OffsetRunStrings;
  message.args.reserve(static_cast<std::size_t>(argc) < area ? static_cast<std::size_t>(argc) : area);
  for (std::int32_t i = 0; i < argc; ++i) {
    const void* end = std::memchr(bytes + position, 0, count - position);
    if (end == nullptr) {
      return Describe("run message holds fewer than the %llu strings it counts",
                      static_cast<unsigned long long>(argc));
    }
    const std::size_t length = static_cast<const std::uint8_t*>(end) - (bytes + position);
    message.args.emplace_back(reinterpret_cast<const char*>(bytes + position), length);
    position += length + 1;
  }
  if (position != count) {
    return Describe("run message has %llu bytes after its %llu strings", count - position,
                    static_cast<unsigned long long>(argc));
  }
  return {};
}

}  // namespace

std::string JudgeAttachRequest(const std::uint8_t* bytes, std::size_t count) {
  switch (FindAttachFault(bytes, count)) {
    case AttachFault::None:
      return {};
    case AttachFault::Length:
      return Describe("attach request of %llu bytes, expected %llu", count, AttachRequestBytes);
    case AttachFault::WordOne:
      return Describe("attach request word 1 is %llu, expected %llu", LoadWord(bytes, AttachOffsetWordOne),
                      AttachWordOne);
    case AttachFault::Service:
      return Describe("attach request names service 0x%llx", LoadWord(bytes, AttachOffsetService));
  }
  return {};
}

std::string DecodeHostMessage(const std::uint8_t* bytes, std::size_t count, HostMessage& message) {
  message = HostMessage{};
  if (count < FixedMessageBytes) {
    return Describe("frame of %llu bytes is shorter than a message (%llu)", count, FixedMessageBytes);
  }
  if (LoadWord(bytes, OffsetTag) != TagHost) {
    return Describe("message tag 0x%llx is not the host tag", LoadWord(bytes, OffsetTag));
  }
  const std::uint64_t declared = MessageSize(bytes);
  if (declared != count) {
    return Describe("message declares %llu bytes in a frame of %llu", declared, count);
  }
  message.service = LoadWord(bytes, OffsetService);
  if (message.service != TagService) {
    return Describe("message names service 0x%llx", message.service);
  }
  message.unit = LoadWord(bytes, OffsetUnit);
  const std::uint32_t kind = LoadWord(bytes, OffsetKind);
  switch (kind) {
    case KindPing:
    case KindKill:
      if (count != FixedMessageBytes) {
        return Describe("kind %llu message of %llu bytes", kind, count) + ", expected " + std::to_string(FixedMessageBytes);
      }
      message.kind = static_cast<MessageKind>(kind);
      return {};
    case KindRun:
      message.kind = KindRun;
      return DecodeRunArguments(bytes, count, message);
    default:
      return Describe("unknown host message kind %llu", kind);
  }
}

}  // namespace qv::runner
