// Run: send the request, then relay guest messages until the exit message.
#include "exports/VMCommand.h"
#include "protocol/GuestMessageParser.h"
#include "protocol/HeapBlock.h"
#include "protocol/RunRequest.h"
#include "transport/DeviceChannel.h"

extern "C" std::uint32_t QV_CALL CommandRun(void* channel, std::uint32_t unitId, std::int32_t argc,
                                            const char* const* argv, OutputCallback onOutput,
                                            std::uint32_t reserved, std::uint32_t* exitCode) {
  qv::RunContext context{onOutput, reserved, 0, 0};

  std::uint8_t* request = nullptr;
  std::uint32_t requestBytes = 0;
  qv::StatusCode status = qv::BuildRunRequest(unitId, argc, argv, &request, &requestBytes);
  if (status != qv::ERROR_SUCCESS) {
    return status;
  }
  status = qv::ChannelSend(channel, request);
  qv::HeapBlockRelease(request);
  if (status != qv::ERROR_SUCCESS) {
    return status;
  }

  // The receive buffer lives in this frame: no heap allocation per read.
  std::uint8_t batch[qv::MaxMessageBytes];
  while (context.finished == 0) {
    std::uint32_t bytesRead = 0;
    status = qv::ChannelReceive(channel, batch, &bytesRead);
    if (status != qv::ERROR_SUCCESS) {
      return status;
    }
    status = qv::ProcessGuestMessages(batch, bytesRead, context);
    if (status != qv::ERROR_SUCCESS) {
      return status;
    }
  }
  if (exitCode != nullptr) {
    *exitCode = context.exitCode;
  }
  return qv::ERROR_SUCCESS;
}
