#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CountingHeap.h"
#include "GuestMessages.h"
#include "protocol/HeapBlock.h"
#include "protocol/RunRequest.h"

namespace {

struct Built {
  qv::StatusCode status;
  Bytes request;  // the first `total` bytes of the block
  bool blockZeroPastTotal;
};

Built Build(std::uint32_t unit, std::int32_t argc, const char* const* argv) {
  std::uint8_t* block = reinterpret_cast<std::uint8_t*>(1);
  std::uint32_t total = 1;
  const qv::StatusCode status = qv::BuildRunRequest(unit, argc, argv, &block, &total);
  Built built{status, {}, true};
  if (status != 0) {
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(total, 0u);
    return built;
  }
  built.request.assign(block, block + total);
  for (std::uint32_t i = total; i < qv::MaxMessageBytes; ++i) {
    built.blockZeroPastTotal = built.blockZeroPastTotal && block[i] == 0;
  }
  qv::HeapBlockRelease(block);
  return built;
}

class RunRequest : public ::testing::Test {
 protected:
  void SetUp() override { testheap::Reset(); }
  void TearDown() override {
    testheap::Reset();
    EXPECT_EQ(testheap::LiveBlocks(), 0u);
  }
};

TEST_F(RunRequest, LsDashLIsTheDocumentedThirtyEightBytes) {
  const char* argv[] = {"ls", "-l"};
  const Built built = Build(7, 2, argv);
  ASSERT_EQ(built.status, 0u);
  const Bytes expected =
      Concat({Bytes{0x74, 0x73, 0x6F, 0x68, 0, 0, 0, 0, 0x72, 0x64, 0x6D, 0x63, 7, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0},
              Bytes{3, 0, 0, 0, 2, 0, 0, 0}, Bytes{0x6C, 0x73, 0x00, 0x2D, 0x6C, 0x00}});
  EXPECT_EQ(built.request, expected);
  EXPECT_TRUE(built.blockZeroPastTotal);
  EXPECT_EQ(testheap::Allocations(), 1u);
}

TEST_F(RunRequest, NoStringsGiveThirtyTwoBytesAndKeepTheCallersCount) {
  const char* poisoned[] = {nullptr};  // must not be read
  const struct {
    std::int32_t argc;
    const char* const* argv;
  } cases[] = {{0, nullptr}, {0, poisoned}, {-1, nullptr}, {-5, poisoned}, {INT32_MIN, poisoned}};
  for (const auto& c : cases) {
    const Built built = Build(1, c.argc, c.argv);
    ASSERT_EQ(built.status, 0u) << c.argc;
    ASSERT_EQ(built.request.size(), 32u) << c.argc;
    EXPECT_EQ(WordAt(built.request, 16), 8u) << c.argc;
    EXPECT_EQ(WordAt(built.request, 24), 3u) << c.argc;
    EXPECT_EQ(static_cast<std::int32_t>(WordAt(built.request, 28)), c.argc);
  }
}

TEST_F(RunRequest, EmptyStringsFillExactlyToTheLimitAndOneMoreIsRefused) {
  const std::size_t fits = qv::MaxMessageBytes - 32;
  std::vector<const char*> argv(fits + 1, "");
  const Built full = Build(1, static_cast<std::int32_t>(fits), argv.data());
  ASSERT_EQ(full.status, 0u);
  EXPECT_EQ(full.request.size(), qv::MaxMessageBytes);
  EXPECT_EQ(WordAt(full.request, 16), qv::MaxMessageBytes - 24);

  testheap::Reset();
  const Built over = Build(1, static_cast<std::int32_t>(fits + 1), argv.data());
  EXPECT_EQ(over.status, qv::ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(testheap::Allocations(), 0u) << "refused before anything is allocated";
}

TEST_F(RunRequest, OneLongStringAtAndPastTheLimit) {
  const struct {
    std::size_t length;
    qv::StatusCode status;
  } cases[] = {{qv::MaxMessageBytes - 33, 0}, {qv::MaxMessageBytes - 32, qv::ERROR_BUFFER_OVERFLOW}, {1u << 20, qv::ERROR_BUFFER_OVERFLOW}};
  for (const auto& c : cases) {
    const std::string text(c.length, 'a');
    const char* argv[] = {text.c_str()};
    const Built built = Build(1, 1, argv);
    EXPECT_EQ(built.status, c.status) << c.length;
    if (built.status == 0) {
      EXPECT_EQ(built.request.size(), qv::MaxMessageBytes);
      EXPECT_EQ(built.request.back(), 0);
    }
  }
}

TEST_F(RunRequest, AnUnterminatedStringIsNotReadPastTheLimit) {
  // Exactly-sized heap bytes with no terminator: measuring one byte too far
  // is an over-read the address sanitizer reports.
  const std::size_t size = qv::MaxMessageBytes;
  std::unique_ptr<char[]> unterminated(new char[size]);
  std::fill(unterminated.get(), unterminated.get() + size, 'x');
  const char* argv[] = {unterminated.get()};
  EXPECT_EQ(Build(1, 1, argv).status, qv::ERROR_BUFFER_OVERFLOW);
}

TEST_F(RunRequest, StringsAreCopiedByteForByte) {
  const std::string bytes = "\xC3\xA9\x01\x7F\xFF";
  const char* argv[] = {bytes.c_str(), "", "z"};
  const Built built = Build(1, 3, argv);
  ASSERT_EQ(built.status, 0u);
  EXPECT_EQ(std::string(built.request.begin() + 32, built.request.end()), bytes + '\0' + '\0' + "z" + '\0');
}

TEST_F(RunRequest, MissingArgumentsAreRefusedWithNothingAllocated) {
  const char* withHole[] = {"a", nullptr, "c"};
  const struct {
    const char* name;
    std::int32_t argc;
    const char* const* argv;
  } cases[] = {{"null argv", 2, nullptr}, {"null entry", 3, withHole}};
  for (const auto& c : cases) {
    EXPECT_EQ(Build(1, c.argc, c.argv).status, qv::ERROR_INVALID_PARAMETER) << c.name;
    EXPECT_EQ(testheap::Allocations(), 0u) << c.name;
  }
  EXPECT_EQ(Build(1, 1, withHole).status, 0u) << "only the first argc entries are read";
}

TEST_F(RunRequest, NoMemoryForTheBlockIsReported) {
  const char* argv[] = {"ls"};
  testheap::FailAfter(0);
  EXPECT_EQ(Build(1, 1, argv).status, qv::ERROR_OUTOFMEMORY);
}

TEST_F(RunRequest, AHugeArgcIsRefusedWithoutReadingPastTheStringThatOverflows) {
  // Three entries in an exactly-sized heap array: reading a fourth is an
  // over-read the address sanitizer reports.
  const std::string big(5000, 'b');  // the second one no longer fits
  std::unique_ptr<const char*[]> argv(new const char*[3]{big.c_str(), big.c_str(), big.c_str()});
  EXPECT_EQ(Build(1, INT32_MAX, argv.get()).status, qv::ERROR_BUFFER_OVERFLOW);
  argv[2] = nullptr;  // a missing entry the limit is reached before
  EXPECT_EQ(Build(1, INT32_MAX, argv.get()).status, qv::ERROR_BUFFER_OVERFLOW);
  argv[1] = nullptr;  // one within it
  EXPECT_EQ(Build(1, INT32_MAX, argv.get()).status, qv::ERROR_INVALID_PARAMETER);
}

}  // namespace
