// Fuzzes the runner's taking apart of what a host sends: the attach request
// that opens a link and the host message of every later frame. The input is
// one frame's body, copied into an exactly sized heap block so a read past
// it is an AddressSanitizer error; both decoders see the same bytes.
//
// The verdicts are checked against a model written here from the wire
// format alone: an attach request is exactly 264 bytes with word 1 at 4 and
// the service tag at 8; a host message carries the host tag, declares its
// own size, names the service, and is a 28-byte ping or kill or a run whose
// string area holds exactly its argument count of NUL-terminated strings.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "Links/HostMessage.h"

namespace {

std::uint32_t Word(const std::uint8_t* bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

bool AttachModel(const std::uint8_t* bytes, std::size_t size) {
  return size == qv::AttachRequestBytes && Word(bytes, 4) == 1 && Word(bytes, 8) == qv::TagService;
}

// The run's strings, or false when the area does not hold exactly argc.
FUZZ_NO_COVERAGE bool RunStringsModel(const std::uint8_t* bytes, std::size_t size, std::vector<std::string>& args) {
  const std::uint32_t argc = Word(bytes, 28);
  if (argc > 0x7FFFFFFFu) {
    return false;  // negative as the signed count it is
  }
  std::size_t position = 32;
  while (args.size() < argc) {
    std::size_t end = position;
    while (end < size && bytes[end] != 0) {
      ++end;
    }
    if (end == size) {
      return false;  // fewer strings than counted
    }
    args.emplace_back(reinterpret_cast<const char*>(bytes + position), end - position);
    position = end + 1;
  }
  return position == size;  // nothing after the last string
}

// The message the model expects, or false when the frame must be refused.
bool HostModel(const std::uint8_t* bytes, std::size_t size, qv::runner::HostMessage& expected) {
  if (size < 28 || Word(bytes, 0) != qv::TagHost || std::uint64_t{Word(bytes, 16)} + 24 != size ||
      Word(bytes, 8) != qv::TagService) {
    return false;
  }
  expected.service = qv::TagService;
  expected.unit = Word(bytes, 12);
  const std::uint32_t kind = Word(bytes, 24);
  if (kind == qv::KindPing || kind == qv::KindKill) {
    expected.kind = static_cast<qv::MessageKind>(kind);
    return size == 28;
  }
  if (kind == qv::KindRun) {
    expected.kind = qv::KindRun;
    return size >= 32 && RunStringsModel(bytes, size, expected.args);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::unique_ptr<std::uint8_t[]> frame(new std::uint8_t[size]);
  if (size != 0) {
    std::memcpy(frame.get(), data, size);
  }

  const std::string attachVerdict = qv::runner::JudgeAttachRequest(frame.get(), size);
  FUZZ_REQUIRE(attachVerdict.empty() == AttachModel(data, size));
  FUZZ_REQUIRE(qv::IsAttachRequest(frame.get(), size) == attachVerdict.empty());

  qv::runner::HostMessage message;
  message.args = {"left over from an earlier frame"};
  const std::string verdict = qv::runner::DecodeHostMessage(frame.get(), size, message);
  qv::runner::HostMessage expected;
  const bool accepted = HostModel(data, size, expected);
  FUZZ_REQUIRE(verdict.empty() == accepted);
  if (accepted) {
    FUZZ_REQUIRE(message.kind == expected.kind);
    FUZZ_REQUIRE(message.service == expected.service);
    FUZZ_REQUIRE(message.unit == expected.unit);
    FUZZ_REQUIRE(message.args == expected.args);
  }
  // The decoders read, never write.
  FUZZ_REQUIRE(size == 0 || std::memcmp(frame.get(), data, size) == 0);
  return 0;
}
