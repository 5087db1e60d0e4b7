#include "Links/GuestMessage.h"


namespace qv::runner {
namespace {

void ComposeGuestHeader(std::uint8_t* message, std::uint32_t service, std::uint32_t unit,
                        std::uint32_t totalBytes, MessageKind kind) {
  StoreWord(message, OffsetTag, TagGuest);
  StoreWord(message, OffsetTag + 4, 0);
  StoreWord(message, OffsetService, service);
  StoreWord(message, OffsetUnit, unit);
  StoreWord(message, OffsetPayloadLength, totalBytes - HeaderBytes);
  StoreWord(message, OffsetPayloadLength + 4, 0);
  StoreWord(message, OffsetKind, kind);
}

}  // namespace

void ComposePong(std::uint8_t* message, std::uint32_t service, std::uint32_t unit) {
  ComposeGuestHeader(message, service, unit, FixedMessageBytes, KindPong);
}

void ComposeExit(std::uint8_t* message, std::uint32_t unit, std::uint32_t exitCode) {
  ComposeGuestHeader(message, TagService, unit, ExitMessageBytes, KindExit);
  StoreWord(message, OffsetExitCode, exitCode);
}

void ComposeOutputHeader(std::uint8_t* message, std::uint32_t unit, std::uint32_t textLength) {
  ComposeGuestHeader(message, TagService, unit, OutputMessageMinBytes + textLength, KindOutput);
  StoreWord(message, OffsetOutputStream, OutputStreamCombined);
  StoreWord(message, OffsetOutputLength, textLength);
}

}  // namespace qv::runner
