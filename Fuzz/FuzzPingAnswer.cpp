// Fuzzes the ping's judging of an answer. The input is the answer's bytes,
// copied into an exactly sized heap block so reading the kind word of an
// answer too short to hold one is an AddressSanitizer error. The answer is
// accepted (0) exactly when it is 28 bytes with kind word 2, whatever its
// header says; everything else is 13.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzCheck.h"
#include "protocol/ChannelMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > UINT32_MAX) {
    return -1;
  }
  const std::unique_ptr<std::uint8_t[]> answer(new std::uint8_t[size]);
  if (size != 0) {
    std::memcpy(answer.get(), data, size);
  }

  const qv::StatusCode status = qv::JudgePingAnswer(answer.get(), static_cast<std::uint32_t>(size));

  // The kind word is bytes 24..27 little-endian: 02 00 00 00 for a pong.
  const bool pong = size == qv::FixedMessageBytes && data[24] == qv::KindPong && data[25] == 0 &&
                    data[26] == 0 && data[27] == 0;
  FUZZ_REQUIRE(status == (pong ? qv::ERROR_SUCCESS : qv::ERROR_INVALID_DATA));
  // The judge reads, never writes.
  FUZZ_REQUIRE(size == 0 || std::memcmp(answer.get(), data, size) == 0);
  return 0;
}
