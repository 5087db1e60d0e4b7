#include "GuestMessages.h"

#include "protocol/WireFormat.h"

Bytes GuestMessage(const std::vector<std::uint32_t>& words, const std::string& tail) {
  const auto payload = static_cast<std::uint32_t>(words.size() * 4 + tail.size());
  Bytes message(qv::HeaderBytes + payload);
  qv::StoreWord(message.data(), 0, qv::TagGuest);
  qv::StoreWord(message.data(), 8, qv::TagService);
  qv::StoreWord(message.data(), qv::OffsetPayloadLength, payload);
  std::uint32_t offset = qv::HeaderBytes;
  for (std::uint32_t word : words) {
    qv::StoreWord(message.data(), offset, word);
    offset += 4;
  }
  std::copy(tail.begin(), tail.end(), message.begin() + offset);
  return message;
}

Bytes GuestOutput(const std::string& text, std::uint32_t stream) {
  return GuestMessage({qv::KindOutput, stream, static_cast<std::uint32_t>(text.size())}, text);
}

Bytes GuestExit(std::uint32_t code) { return GuestMessage({qv::KindExit, code}); }

Bytes GuestPong() { return GuestMessage({qv::KindPong}); }

void PutWord(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  qv::StoreWord(bytes.data(), static_cast<std::uint32_t>(offset), value);
}

Bytes WithWord(Bytes message, std::size_t offset, std::uint32_t value) {
  PutWord(message, offset, value);
  return message;
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

std::uint32_t WordAt(const Bytes& bytes, std::size_t offset) {
  return qv::LoadWord(bytes.data(), static_cast<std::uint32_t>(offset));
}
