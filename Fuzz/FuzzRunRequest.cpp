// Fuzzes BuildRunRequest from fuzzed argument counts (negative and zero
// included), argument sizes and contents, null argument vectors and entries,
// and a refused request block. The input layout is in RunRequestInput.h.
//
// argv ends where its array ends and every string is an exactly sized block, so
// reading an entry past argc or a byte past a terminator is an AddressSanitizer
// error, as is measuring a string further than deciding its fit needs. The
// expected outcome is computed here from the string lengths:
// 87 for a null argv or entry (argc > 0), 111 iff the total exceeds 8192 (with
// nothing allocated), 14 when the block is refused, else 0 with the exact
// bytes of the request in an 8192-byte block. No block may be left behind.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "FuzzCheck.h"
#include "FuzzHeap.h"
#include "RunRequestInput.h"
#include "protocol/HeapBlock.h"
#include "protocol/RunRequest.h"

namespace {

// No string needs reading past this many bytes to tell whether it fits: the
// longest that fits alone is one byte shorter. The bytes beyond it are
// poisoned, so a composer that measures a string to its end, however long,
// is an AddressSanitizer error.
constexpr std::size_t MeasureLimit = qv::MaxMessageBytes - qv::RunMessageMinBytes;

// One argument string in a block of exactly its bytes + NUL.
class PoolString {
 public:
  explicit PoolString(std::unique_ptr<char[]> bytes, std::size_t bytesBeforeNul)
      : bytes_(std::move(bytes)), size_(bytesBeforeNul + 1), length_(std::strlen(bytes_.get())) {
    if (size_ > MeasureLimit) {
      ASAN_POISON_MEMORY_REGION(bytes_.get() + MeasureLimit, size_ - MeasureLimit);
    }
  }
  PoolString(PoolString&&) = default;
  PoolString& operator=(PoolString&&) = default;
  ~PoolString() {
    if (bytes_ != nullptr && size_ > MeasureLimit) {
      ASAN_UNPOISON_MEMORY_REGION(bytes_.get() + MeasureLimit, size_ - MeasureLimit);
    }
  }
  [[nodiscard]] const char* get() const { return bytes_.get(); }
  [[nodiscard]] std::size_t length() const { return length_; }  // up to the first NUL

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
  std::size_t length_;
};

struct Case {
  std::uint8_t flags = 0;
  std::uint32_t unitId = 0;
  std::int32_t argc = 0;
  std::uint32_t nullIndex = 0;
  std::vector<PoolString> pool;
};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool AtEnd() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t Word(int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      value |= static_cast<std::uint32_t>(Byte()) << (8 * i);
    }
    return value;
  }
  const std::uint8_t* Take(std::size_t& n) {
    n = n < size_ - at_ ? n : size_ - at_;
    const std::uint8_t* bytes = data_ + at_;
    at_ += n;
    return bytes;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// `length` bytes of text[0..n) over and over, then a NUL, in a block of
// exactly that size.
FUZZ_NO_COVERAGE std::unique_ptr<char[]> RepeatedText(const std::uint8_t* text, std::size_t n,
                                                      std::size_t length) {
  std::unique_ptr<char[]> string(new char[length + 1]);
  // The text once, then what is there doubled until the length is reached.
  std::size_t filled = length < n ? length : n;
  std::memcpy(string.get(), text, filled);
  while (filled < length) {
    const std::size_t more = filled < length - filled ? filled : length - filled;
    std::memcpy(string.get() + filled, string.get(), more);
    filled += more;
  }
  string[length] = '\0';
  return string;
}

Case Decode(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  Case c;
  c.flags = in.Byte();
  c.unitId = in.Word(4);
  c.argc = static_cast<std::int32_t>(in.Word(4));
  if (c.argc > runinput::MaxArgc) {
    c.argc %= runinput::FoldedArgcs;
  }
  c.nullIndex = in.Word(2);
  while (!in.AtEnd() && c.pool.size() < runinput::MaxPoolStrings) {
    const std::size_t repeat = in.Word(2);
    std::size_t n = in.Byte();
    const std::uint8_t* text = in.Take(n);
    std::size_t length = n == 0 ? 0 : repeat * n;
    length = length < runinput::MaxStringBytes ? length : runinput::MaxStringBytes;
    c.pool.emplace_back(RepeatedText(text, n, length), length);
  }
  if (c.pool.empty()) {
    c.pool.emplace_back(std::unique_ptr<char[]>(new char[1]{'\0'}), 0);
  }
  return c;
}

// 32 + the sum of (length + 1) over argv[0..count-1], in 64 bits.
FUZZ_NO_COVERAGE std::uint64_t ExpectedPrefixTotal(const Case& c, std::uint64_t count) {
  std::uint64_t total = qv::RunMessageMinBytes;
  const std::uint64_t strings = count;
  const std::uint64_t poolSize = c.pool.size();
  for (std::uint64_t j = 0; j < poolSize; ++j) {
    const std::uint64_t uses = strings / poolSize + (j < strings % poolSize ? 1 : 0);
    total += uses * (c.pool[j].length() + 1);
  }
  return total;
}

// 32 + the sum of (length + 1) over argv[0..argc-1], in 64 bits.
FUZZ_NO_COVERAGE std::uint64_t ExpectedTotal(const Case& c) {
  return c.argc <= 0 ? qv::RunMessageMinBytes : ExpectedPrefixTotal(c, static_cast<std::uint64_t>(c.argc));
}

std::uint32_t Word(const std::uint8_t* bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

FUZZ_NO_COVERAGE void CheckRequest(const Case& c, const std::uint8_t* block, std::uint64_t total) {
  FUZZ_REQUIRE(Word(block, 0) == qv::TagHost);
  FUZZ_REQUIRE(Word(block, 4) == 0);
  FUZZ_REQUIRE(Word(block, 8) == qv::TagService);
  FUZZ_REQUIRE(Word(block, qv::OffsetUnit) == c.unitId);
  FUZZ_REQUIRE(Word(block, qv::OffsetPayloadLength) == total - qv::HeaderBytes);
  FUZZ_REQUIRE(Word(block, 20) == 0);
  FUZZ_REQUIRE(Word(block, qv::OffsetKind) == qv::KindRun);
  FUZZ_REQUIRE(Word(block, qv::OffsetRunArgc) == static_cast<std::uint32_t>(c.argc));
  std::size_t at = qv::OffsetRunStrings;
  for (std::int32_t i = 0; i < c.argc; ++i) {
    const PoolString& string = c.pool[static_cast<std::size_t>(i) % c.pool.size()];
    const std::size_t length = string.length();
    FUZZ_REQUIRE(std::memcmp(block + at, string.get(), length) == 0);
    FUZZ_REQUIRE(block[at + length] == 0);
    at += length + 1;
  }
  FUZZ_REQUIRE(at == total);
  // The rest of the block, to its last byte, is zero.
  for (; at < qv::MaxMessageBytes; ++at) {
    FUZZ_REQUIRE(block[at] == 0);
  }
}

struct Outcome {
  qv::StatusCode status;
  std::size_t attempts;  // allocations asked for
  std::uint64_t total;   // the request's size, on success
};

// Entries are read in order: a null entry counts only when every string
// before it fits (nullIndex is the null entry's place, or argc for none).
Outcome ExpectedOutcome(const Case& c, bool nullArgv, std::uint64_t nullIndex, bool refuseBlock) {
  if (nullArgv || (nullIndex < static_cast<std::uint64_t>(std::max(c.argc, 0)) &&
                   ExpectedPrefixTotal(c, nullIndex) <= qv::MaxMessageBytes)) {
    return {qv::ERROR_INVALID_PARAMETER, 0, 0};
  }
  const std::uint64_t total = ExpectedTotal(c);
  if (total > qv::MaxMessageBytes) {
    return {qv::ERROR_BUFFER_OVERFLOW, 0, 0};  // refused before anything is allocated
  }
  if (refuseBlock) {
    return {qv::ERROR_OUTOFMEMORY, 1, 0};
  }
  return {qv::ERROR_SUCCESS, 1, total};
}

// argv[i] = pool string i % pool size, in the last `entries` slots of one
// exactly sized array, so the slot after the last entry lies past the array.
// The array is made once: a fresh one of up to MaxArgc entries per input
// would dominate the run.
FUZZ_NO_COVERAGE const char** ArgumentVector(const Case& c, std::size_t entries) {
  static const std::unique_ptr<const char*[]> slots(new const char*[runinput::MaxArgc]);
  const char** argv = slots.get() + (runinput::MaxArgc - entries);
  for (std::size_t i = 0; i < entries; ++i) {
    argv[i] = c.pool[i % c.pool.size()].get();
  }
  return argv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Case c = Decode(data, size);
  const bool positive = c.argc > 0;
  const std::size_t entries = positive ? static_cast<std::size_t>(c.argc) : 0;

  const char** argv = ArgumentVector(c, entries);
  const bool nullEntry = positive && (c.flags & runinput::FlagNullEntry) != 0;
  if (nullEntry) {
    argv[c.nullIndex % entries] = nullptr;
  }
  const bool nullArgv = (c.flags & runinput::FlagNullArgv) != 0;
  const bool refuse = (c.flags & runinput::FlagRefuseBlock) != 0;

  fuzzheap::Reset(refuse ? 0 : fuzzheap::NeverFail);
  std::uint32_t total = 0xFFFFFFFF;
  auto* block = reinterpret_cast<std::uint8_t*>(&total);  // any non-null value: must be overwritten
  const qv::StatusCode status =
      qv::BuildRunRequest(c.unitId, c.argc, nullArgv ? nullptr : argv, &block, &total);

  const std::uint64_t nullIndex = nullEntry ? c.nullIndex % entries : entries;
  const Outcome want = ExpectedOutcome(c, positive && nullArgv, nullIndex, refuse);
  FUZZ_REQUIRE(status == want.status);
  FUZZ_REQUIRE(fuzzheap::Attempts() == want.attempts);
  if (status == qv::ERROR_SUCCESS) {
    FUZZ_REQUIRE(block != nullptr && block == fuzzheap::LastBlock());
    FUZZ_REQUIRE(fuzzheap::LastBlockBytes() == qv::MaxMessageBytes);
    FUZZ_REQUIRE(total == want.total);
    CheckRequest(c, block, want.total);
    qv::HeapBlockRelease(block);
    block = nullptr;
  }
  FUZZ_REQUIRE(block == nullptr);
  FUZZ_REQUIRE(fuzzheap::LiveBlocks() == 0);
  return 0;
}
