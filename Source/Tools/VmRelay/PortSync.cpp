#include "PortSync.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "LinkFrame.h"
#include "protocol/ChannelMessage.h"
#include "transport/AttachRequest.h"

namespace qvvm {

namespace {

using qv::link::FrameLengthBytes;

constexpr std::size_t EchoFrameBytes = FrameLengthBytes + qv::FixedMessageBytes;

void AppendFrame(Bytes& out, const std::uint8_t* payload, std::uint32_t size) {
  std::uint8_t length[FrameLengthBytes];
  qv::link::EncodeFrameLength(length, size);
  out.insert(out.end(), length, length + sizeof length);
  out.insert(out.end(), payload, payload + size);
}

// Whether the frame at `frame` is the runner's answer to a ping of `unit`.
bool IsEcho(const std::uint8_t* frame, std::uint32_t unit) {
  const std::uint8_t* message = frame + FrameLengthBytes;
  return qv::LoadWord(frame, 0) == qv::FixedMessageBytes && qv::LoadWord(message, qv::OffsetTag) == qv::TagGuest &&
         qv::LoadWord(message, qv::OffsetService) == qv::TagService &&
         qv::LoadWord(message, qv::OffsetUnit) == unit &&
         qv::JudgePingAnswer(message, qv::FixedMessageBytes) == qv::ERROR_SUCCESS;
}

std::uint32_t RandomUnit() {
  std::uint32_t unit = 0;
  while (::getrandom(&unit, sizeof unit, 0) != static_cast<ssize_t>(sizeof unit)) {
    if (errno != EINTR) {
      // No kernel randomness (it never fails once booted): the clock's
      // low bits still keep an ended session from knowing the unit ahead.
      unit = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      break;
    }
  }
  return unit == ResetUnit ? unit + 1 : unit;
}

}  // namespace

void PortSync::Begin(std::uint32_t target, Bytes& out) {
  const qv::AttachRequest reset = qv::ComposeAttachRequest(target, ResetUnit);
  AppendFrame(out, reset.bytes, sizeof reset.bytes);
  for (std::uint32_t& unit : units_) {
    unit = RandomUnit();
    const qv::FixedMessage ping = qv::ComposeFixedMessage(qv::KindPing, unit);
    AppendFrame(out, ping.bytes, sizeof ping.bytes);
  }
}

bool PortSync::Seek(Bytes& in) const {
  constexpr std::size_t Needed = Pings * EchoFrameBytes;
  for (std::size_t at = 0; at + Needed <= in.size(); ++at) {
    bool all = true;
    for (std::size_t i = 0; i < Pings && all; ++i) {
      all = IsEcho(in.data() + at + i * EchoFrameBytes, units_[i]);
    }
    if (all) {
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at + Needed));
      return true;
    }
  }
  if (in.size() >= Needed) {
    in.erase(in.begin(), in.end() - static_cast<std::ptrdiff_t>(Needed - 1));
  }
  return false;
}

}  // namespace qvvm
