#include "protocol/GuestMessageParser.h"

#include <cstring>

#include "protocol/HeapBlock.h"

namespace qv {

StatusCode ProcessGuestMessages(const std::uint8_t* bytes, std::uint32_t count, RunContext& context) {
  std::uint32_t offset = 0;
  while (offset < count) {
    const StatusCode status = ParseGuestMessage(count, offset, bytes, context);
    if (status != ERROR_SUCCESS) {
      return status;
    }
  }
  return ERROR_SUCCESS;
}

StatusCode ParseGuestMessage(std::uint32_t count, std::uint32_t& offset, const std::uint8_t* bytes,
                             RunContext& context) {
  const std::uint32_t remaining = offset < count ? count - offset : 0;
  if (remaining < HeaderBytes) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  const std::uint8_t* message = bytes + offset;
  if (LoadWord(message, OffsetTag) != TagGuest) {
    return ERROR_INVALID_DATA;
  }
  const std::uint64_t declared = MessageSize(message);
  if (declared > remaining) {
    return ERROR_INSUFFICIENT_BUFFER;
  }
  // From here the message is known to lie within the read, so it fits 32 bits.
  const auto messageBytes = static_cast<std::uint32_t>(declared);
  if (messageBytes < FixedMessageBytes) {
    return ERROR_INVALID_DATA;
  }
  switch (LoadWord(message, OffsetKind)) {
    case KindExit:
      if (messageBytes < ExitMessageBytes) {
        return ERROR_INVALID_DATA;
      }
      context.exitCode = LoadWord(message, OffsetExitCode);
      context.finished = 1;
      offset += messageBytes;
      return ERROR_SUCCESS;
    case KindOutput: {
      if (messageBytes < OutputMessageMinBytes) {
        return ERROR_INVALID_DATA;
      }
      const StatusCode status = DeliverOutput(message, messageBytes, context);
      if (status == ERROR_SUCCESS) {
        offset += messageBytes;
      }
      return status;
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

StatusCode DeliverOutput(const std::uint8_t* message, std::uint32_t messageBytes, RunContext& context) {
  const std::uint32_t textLength = LoadWord(message, OffsetOutputLength);
  if (textLength > messageBytes - OutputMessageMinBytes) {
    return ERROR_INVALID_DATA;
  }
  auto* text = static_cast<char*>(HeapBlockAllocate(static_cast<std::size_t>(textLength) + 1));
  if (text == nullptr) {
    return ERROR_OUTOFMEMORY;
  }
  std::memcpy(text, message + OffsetOutputText, textLength);
  text[textLength] = '\0';
  const bool combinedStream = LoadWord(message, OffsetOutputStream) == OutputStreamCombined;
  if (combinedStream && context.onOutput != nullptr) {
    context.onOutput(text);
  }
  HeapBlockRelease(text);
  return combinedStream ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

}  // namespace qv
