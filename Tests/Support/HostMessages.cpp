#include "HostMessages.h"

#include "protocol/WireFormat.h"
#include "transport/AttachRequest.h"

namespace {

Bytes FixedMessage(std::uint32_t unit, std::uint32_t kind) {
  Bytes message = HostHeader(unit, qv::FixedMessageBytes - qv::HeaderBytes);
  message.resize(qv::FixedMessageBytes);
  qv::StoreWord(message.data(), qv::OffsetKind, kind);
  return message;
}

}  // namespace

Bytes HostHeader(std::uint32_t unit, std::uint32_t payloadLength) {
  Bytes header(qv::HeaderBytes, 0);
  qv::StoreWord(header.data(), qv::OffsetTag, qv::TagHost);
  qv::StoreWord(header.data(), qv::OffsetService, qv::TagService);
  qv::StoreWord(header.data(), qv::OffsetUnit, unit);
  qv::StoreWord(header.data(), qv::OffsetPayloadLength, payloadLength);
  return header;
}

Bytes PingMessage(std::uint32_t unit) { return FixedMessage(unit, qv::KindPing); }
Bytes KillMessage(std::uint32_t unit) { return FixedMessage(unit, qv::KindKill); }

Bytes RunMessage(std::uint32_t unit, const std::vector<std::string>& args) {
  Bytes strings;
  for (const std::string& arg : args) {
    strings.insert(strings.end(), arg.begin(), arg.end());
    strings.push_back(0);
  }
  const auto payload = static_cast<std::uint32_t>(qv::RunMessageMinBytes - qv::HeaderBytes + strings.size());
  Bytes message = HostHeader(unit, payload);
  message.resize(qv::RunMessageMinBytes);
  qv::StoreWord(message.data(), qv::OffsetKind, qv::KindRun);
  qv::StoreWord(message.data(), qv::OffsetRunArgc, static_cast<std::uint32_t>(args.size()));
  message.insert(message.end(), strings.begin(), strings.end());
  return message;
}

Bytes AttachRequest(std::uint32_t target, std::uint32_t unit) {
  Bytes request(qv::AttachRequestBytes, 0);
  qv::StoreWord(request.data(), qv::AttachOffsetTarget, target);
  qv::StoreWord(request.data(), qv::AttachOffsetWordOne, qv::AttachWordOne);
  qv::StoreWord(request.data(), qv::AttachOffsetService, qv::TagService);
  qv::StoreWord(request.data(), qv::AttachOffsetUnit, unit);
  return request;
}
