#include "Links/LinkAnswers.h"

#include <algorithm>

#include "LinkFrame.h"
#include "Links/GuestMessage.h"
#include "StatusTable.h"

namespace qv::runner {

void QueueText(FrameQueue& out, std::uint32_t unit, const std::string& text) {
  std::uint8_t message[MaxMessageBytes];
  std::size_t offset = 0;
  do {
    const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(text.size() - offset, MaxOutputText));
    ComposeOutputHeader(message, unit, piece);
    std::copy_n(text.data() + offset, piece, message + OffsetOutputText);
    out.Append(message, OutputMessageMinBytes + piece, false);
    offset += piece;
  } while (offset < text.size());
}

void QueueExit(FrameQueue& out, std::uint32_t unit, std::uint32_t exitCode) {
  std::uint8_t message[ExitMessageBytes];
  ComposeExit(message, unit, exitCode);
  out.Append(message, sizeof message, false);
}

void QueueAttachAnswer(FrameQueue& out) {
  std::uint8_t answer[link::AttachAnswerFrameBytes];
  link::EncodeAttachAnswer(answer, status::ERROR_SUCCESS);
  // The queue writes the length word itself: it takes the status alone.
  out.Append(answer + link::FrameLengthBytes, link::AttachAnswerBytes, true);
}

void QueuePong(FrameQueue& out, const HostMessage& ping) {
  std::uint8_t pong[FixedMessageBytes];
  ComposePong(pong, ping.service, ping.unit);
  out.Append(pong, sizeof pong, true);
}

}  // namespace qv::runner
