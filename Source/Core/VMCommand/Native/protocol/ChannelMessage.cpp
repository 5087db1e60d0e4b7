#include "protocol/ChannelMessage.h"

namespace qv {

void ComposeHostHeader(std::uint8_t* message, std::uint32_t unitId, std::uint32_t payloadLength) {
  StoreWord(message, OffsetTag, TagHost);
  StoreWord(message, 4, 0);
  StoreWord(message, OffsetService, TagService);
  StoreWord(message, OffsetUnit, unitId);
  StoreWord(message, OffsetPayloadLength, payloadLength);
  StoreWord(message, 20, 0);
}

FixedMessage ComposeFixedMessage(MessageKind kind, std::uint32_t unitId) {
  FixedMessage message{};
  ComposeHostHeader(message.bytes, unitId, FixedMessageBytes - HeaderBytes);
  StoreWord(message.bytes, OffsetKind, kind);
  return message;
}

StatusCode JudgePingAnswer(const std::uint8_t* answer, std::uint32_t bytesRead) {
  if (bytesRead != FixedMessageBytes || LoadWord(answer, OffsetKind) != KindPong) {
    return ERROR_INVALID_DATA;
  }
  return ERROR_SUCCESS;
}

}  // namespace qv
