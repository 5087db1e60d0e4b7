// Takes apart what the host sends on a guest link: the attach request that
// opens every link, then one host message per frame. Everything here comes
// from outside, so every length is checked against the bytes received before
// anything behind it is read; a frame that fails a check is refused whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/WireFormat.h"
#include "transport/AttachRequest.h"  // the attach request, the link's first frame

namespace qv::runner {

// Returns an empty string when the frame is an attach request for the command
// service, else why it is not (qv::IsAttachRequest, asked of every frame,
// builds no text).
std::string JudgeAttachRequest(const std::uint8_t* bytes, std::size_t count);

// A host message as the runner acts on it.
struct HostMessage {
  MessageKind kind = KindPing;
  std::uint32_t service = 0;
  std::uint32_t unit = 0;
  std::vector<std::string> args;  // KindRun only: the program, then its arguments
};

// Decodes one frame as one host message. Returns an empty string on success,
// else a short description of what is wrong (for the runner's diagnostics).
std::string DecodeHostMessage(const std::uint8_t* bytes, std::size_t count, HostMessage& message);

}  // namespace qv::runner
