// Attach, ping and kill: the exports that compose a fixed message or open a
// channel. Run lives in CommandRun.cpp.
#include "exports/VMCommand.h"

#include "protocol/ChannelMessage.h"
#include "transport/DeviceChannel.h"

extern "C" {

void* QV_CALL CommandAttach(std::uint32_t attachTarget, std::uint32_t unitId) {
  return qv::OpenAttachedChannel(attachTarget, unitId);
}

std::uint32_t QV_CALL CommandKill(void* channel, std::uint32_t unitId) {
  const qv::FixedMessage kill = qv::ComposeFixedMessage(qv::KindKill, unitId);
  return qv::ChannelSend(channel, kill.bytes);
}

std::uint32_t QV_CALL CommandPing(void* channel, std::uint32_t unitId) {
  const qv::FixedMessage ping = qv::ComposeFixedMessage(qv::KindPing, unitId);
  qv::StatusCode status = qv::ChannelSend(channel, ping.bytes);
  if (status != qv::ERROR_SUCCESS) {
    return status;
  }
  std::uint8_t answer[qv::FixedMessageBytes] = {};
  std::uint32_t bytesRead = 0;
  status = qv::ChannelReceiveTimed(channel, answer, sizeof answer, qv::PingAnswerMilliseconds, &bytesRead);
  if (status != qv::ERROR_SUCCESS) {
    return status;
  }
  return qv::JudgePingAnswer(answer, bytesRead);
}

}  // extern "C"
