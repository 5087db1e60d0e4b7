// Fuzzes ProcessGuestMessages over one whole read: the input is the read's
// bytes, copied into an exactly sized heap block so any access past the read
// is an AddressSanitizer error.
//
// Each input is walked three times: with every allocation granted, with one
// text copy refused (chosen from the input), and with a null callback. A model
// of the walk, written here independently and in 64-bit arithmetic, predicts
// for each pass the status, every text the callback must see (where it starts
// in the read and how long it is), the exit code and the finished flag. The
// callback checks each text against the read and that it is terminated exactly
// at its declared length; afterwards no text copy may be left alive.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzHeap.h"
#include "protocol/GuestMessageParser.h"

namespace {

struct ExpectedText {
  std::uint64_t offset;  // of the text's first byte in the read
  std::uint64_t length;  // declared text length
};

struct Expected {
  qv::StatusCode status = qv::ERROR_SUCCESS;
  std::vector<ExpectedText> texts;  // delivered to a present callback, in order
  bool exited = false;
  std::uint32_t exitCode = 0;
  std::size_t attempts = 0;  // text copies asked for, the refused one included
};

std::uint32_t Word(const std::uint8_t* bytes, std::uint64_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | bytes[offset + static_cast<std::uint64_t>(i)];
  }
  return value;
}

// The walk as the parser's contract states it, including the library's
// answers for declared sizes too small for the words read from them (13).
Expected Model(const std::uint8_t* bytes, std::uint64_t count, std::size_t failingAttempt) {
  Expected e;
  std::uint64_t at = 0;
  auto stop = [&e](qv::StatusCode status) {
    e.status = status;
    return e;
  };
  while (at < count) {
    const std::uint64_t left = count - at;
    if (left < qv::HeaderBytes) return stop(qv::ERROR_INSUFFICIENT_BUFFER);
    if (Word(bytes, at + qv::OffsetTag) != qv::TagGuest) return stop(qv::ERROR_INVALID_DATA);
    const std::uint64_t size = std::uint64_t{Word(bytes, at + qv::OffsetPayloadLength)} + qv::HeaderBytes;
    if (size > left) return stop(qv::ERROR_INSUFFICIENT_BUFFER);
    if (size < qv::FixedMessageBytes) return stop(qv::ERROR_INVALID_DATA);
    const std::uint32_t kind = Word(bytes, at + qv::OffsetKind);
    if (kind == qv::KindExit) {
      if (size < qv::ExitMessageBytes) return stop(qv::ERROR_INVALID_DATA);
      e.exited = true;
      e.exitCode = Word(bytes, at + qv::OffsetExitCode);
    } else if (kind == qv::KindOutput) {
      if (size < qv::OutputMessageMinBytes) return stop(qv::ERROR_INVALID_DATA);
      const std::uint64_t length = Word(bytes, at + qv::OffsetOutputLength);
      if (qv::OutputMessageMinBytes + length > size) return stop(qv::ERROR_INVALID_DATA);
      if (e.attempts++ == failingAttempt) return stop(qv::ERROR_OUTOFMEMORY);
      if (Word(bytes, at + qv::OffsetOutputStream) != qv::OutputStreamCombined) return stop(qv::ERROR_INVALID_PARAMETER);
      e.texts.push_back({at + qv::OffsetOutputText, length});
    } else {
      return stop(qv::ERROR_INVALID_FUNCTION);
    }
    at += size;
  }
  return e;
}

// What the callback compares against; the callback has no argument for it.
struct Pass {
  const std::uint8_t* read = nullptr;
  const Expected* expected = nullptr;
  std::size_t seen = 0;
};
Pass pass;

void QV_CALL CheckText(const char* text) {
  FUZZ_REQUIRE(pass.seen < pass.expected->texts.size());
  const ExpectedText& want = pass.expected->texts[pass.seen++];
  // The text is the one block alive, made for exactly this text and its NUL.
  FUZZ_REQUIRE(fuzzheap::LiveBlocks() == 1);
  FUZZ_REQUIRE(fuzzheap::LastBlock() == text);
  FUZZ_REQUIRE(fuzzheap::LastBlockBytes() == want.length + 1);
  FUZZ_REQUIRE(std::memcmp(text, pass.read + want.offset, want.length) == 0);
  FUZZ_REQUIRE(text[want.length] == '\0');
}

bool KnownStatus(qv::StatusCode status) {
  switch (status) {
    case qv::ERROR_SUCCESS:
    case qv::ERROR_INVALID_FUNCTION:
    case qv::ERROR_INVALID_DATA:
    case qv::ERROR_OUTOFMEMORY:
    case qv::ERROR_INVALID_PARAMETER:
    case qv::ERROR_INSUFFICIENT_BUFFER:
      return true;
    default:
      return false;
  }
}

constexpr std::uint32_t UnsetExitCode = 0xA5A5A5A5;
constexpr std::uint32_t ReservedMark = 0x5A5A5A5A;

// One walk of the read; returns the number of text copies it asked for.
std::size_t Walk(const std::uint8_t* read, std::uint32_t count, std::size_t failingAttempt,
                 bool withCallback) {
  const Expected expected = Model(read, count, failingAttempt);
  pass = Pass{read, &expected, 0};
  qv::RunContext context{withCallback ? CheckText : nullptr, ReservedMark, UnsetExitCode, 0};
  fuzzheap::Reset(failingAttempt);

  const qv::StatusCode status = qv::ProcessGuestMessages(read, count, context);

  FUZZ_REQUIRE(KnownStatus(status));
  FUZZ_REQUIRE(status == expected.status);
  FUZZ_REQUIRE(pass.seen == (withCallback ? expected.texts.size() : 0));
  FUZZ_REQUIRE(fuzzheap::Attempts() == expected.attempts);
  FUZZ_REQUIRE(fuzzheap::LiveBlocks() == 0);
  FUZZ_REQUIRE(context.finished == (expected.exited ? 1U : 0U));
  FUZZ_REQUIRE(context.exitCode == (expected.exited ? expected.exitCode : UnsetExitCode));
  FUZZ_REQUIRE(context.reserved == ReservedMark);
  return expected.attempts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > UINT32_MAX) {
    return -1;
  }
  const auto count = static_cast<std::uint32_t>(size);
  // new[] of exactly `size` bytes: no slack for an over-read to hide in.
  const std::unique_ptr<std::uint8_t[]> read(new std::uint8_t[size]);
  if (size != 0) {
    std::memcpy(read.get(), data, size);
  }

  const std::size_t copies = Walk(read.get(), count, fuzzheap::NeverFail, true);
  if (copies != 0) {
    // Refuse one of the copies; which one follows from the read's bytes.
    std::size_t mix = size;
    for (std::size_t i = 0; i < size; i += 97) {
      mix = mix * 31 + data[i];
    }
    Walk(read.get(), count, mix % copies, true);
  }
  Walk(read.get(), count, fuzzheap::NeverFail, false);
  return 0;
}
