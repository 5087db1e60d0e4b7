#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CountingHeap.h"
#include "GuestMessages.h"
#include "protocol/GuestMessageParser.h"

namespace {

std::vector<std::string> delivered;

void QV_CALL Collect(const char* text) { delivered.emplace_back(text); }

struct Outcome {
  qv::StatusCode status;
  std::uint32_t exitCode;
  std::uint32_t finished;
};

// Parses `read` from an exactly-sized heap copy, so that any read past its
// end is caught by the address sanitizer.
Outcome Parse(const Bytes& read, OutputCallback callback = Collect) {
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[read.size() + (read.empty() ? 1 : 0)]);
  std::copy(read.begin(), read.end(), exact.get());
  qv::RunContext context{callback, 0xDEADBEEF, 0, 0};
  const qv::StatusCode status = qv::ProcessGuestMessages(exact.get(), static_cast<std::uint32_t>(read.size()), context);
  EXPECT_EQ(context.reserved, 0xDEADBEEF);
  return {status, context.exitCode, context.finished};
}

Bytes Prefix(const Bytes& bytes, std::size_t length) { return Bytes(bytes.begin(), bytes.begin() + length); }

class GuestMessageParser : public ::testing::Test {
 protected:
  void SetUp() override {
    delivered.clear();
    testheap::Reset();
  }
  void TearDown() override {
    testheap::Reset();
    EXPECT_EQ(testheap::LiveBlocks(), 0u);
  }
};

struct ParseCase {
  const char* name;
  Bytes read;
  qv::StatusCode status;
  std::vector<std::string> texts;
  std::uint32_t exitCode;
  std::uint32_t finished;
};

TEST_F(GuestMessageParser, WalksEachReadInOrderAndStopsAtTheFirstFailure) {
  const Bytes hi = GuestOutput("hi");
  const Bytes exit3 = GuestExit(3);
  const Bytes pong = GuestPong();
  const ParseCase cases[] = {
      {"empty read", {}, 0, {}, 0, 0},
      {"output then exit", Concat({hi, exit3}), 0, {"hi"}, 3, 1},
      {"exit then output: the output is still delivered", Concat({exit3, hi}), 0, {"hi"}, 3, 1},
      {"two exits: the later code wins", Concat({GuestExit(1), GuestExit(2)}), 0, {}, 2, 1},
      {"several outputs in order", Concat({GuestOutput("a"), GuestOutput("b"), GuestOutput("c")}), 0, {"a", "b", "c"}, 0, 0},
      {"last message cut short", Concat({GuestOutput("a"), Prefix(exit3, 31)}), qv::ERROR_INSUFFICIENT_BUFFER, {"a"}, 0, 0},
      {"1 byte left over", Concat({hi, Prefix(exit3, 1)}), qv::ERROR_INSUFFICIENT_BUFFER, {"hi"}, 0, 0},
      {"23 bytes left over", Concat({hi, Prefix(exit3, 23)}), qv::ERROR_INSUFFICIENT_BUFFER, {"hi"}, 0, 0},
      {"a pong during a run", Concat({hi, pong}), qv::ERROR_INVALID_FUNCTION, {"hi"}, 0, 0},
      {"empty text", GuestOutput(""), 0, {""}, 0, 0},
      {"text with a NUL inside is seen up to the NUL", GuestOutput(std::string("ab\0cd", 5)), 0, {"ab"}, 0, 0},
      {"output on stream 2", Concat({hi, GuestOutput("x", 2)}), qv::ERROR_INVALID_PARAMETER, {"hi"}, 0, 0},
      {"output on stream 0", GuestOutput("x", 0), qv::ERROR_INVALID_PARAMETER, {}, 0, 0},
      {"host tag", WithWord(exit3, 0, qv::TagHost), qv::ERROR_INVALID_DATA, {}, 0, 0},
      {"tag checked before the size", WithWord(Prefix(exit3, 24), 0, 0), qv::ERROR_INVALID_DATA, {}, 0, 0},
      {"exit then a malformed message: the exit stays applied", Concat({exit3, WithWord(hi, 0, 0)}),
       qv::ERROR_INVALID_DATA, {}, 3, 1},
      {"unknown kind 0", WithWord(pong, 24, 0), qv::ERROR_INVALID_FUNCTION, {}, 0, 0},
      {"run kind from the guest", WithWord(pong, 24, 3), qv::ERROR_INVALID_FUNCTION, {}, 0, 0},
      {"kill kind from the guest", WithWord(pong, 24, 6), qv::ERROR_INVALID_FUNCTION, {}, 0, 0},
      // Declared sizes too small for the words read from them.
      {"payload length 0: no room for the kind", WithWord(Prefix(exit3, 24), 16, 0), qv::ERROR_INVALID_DATA, {}, 0, 0},
      {"declared 27 bytes", WithWord(Prefix(exit3, 27), 16, 3), qv::ERROR_INVALID_DATA, {}, 0, 0},
      {"exit declared 28 bytes", WithWord(exit3, 16, 4), qv::ERROR_INVALID_DATA, {}, 0, 0},
      {"output declared 35 bytes", WithWord(hi, 16, 11), qv::ERROR_INVALID_DATA, {}, 0, 0},
      {"text length past the message", WithWord(hi, 32, 3), qv::ERROR_INVALID_DATA, {}, 0, 0},
      {"text length past the read", Concat({WithWord(hi, 32, 40), exit3}), qv::ERROR_INVALID_DATA, {}, 0, 0},
      {"text length 0xFFFFFFFF", WithWord(hi, 32, 0xFFFFFFFF), qv::ERROR_INVALID_DATA, {}, 0, 0},
      {"text shorter than its message is delivered as declared", WithWord(hi, 32, 1),
       0, {"h"}, 0, 0},
  };
  for (const ParseCase& c : cases) {
    delivered.clear();
    const Outcome outcome = Parse(c.read);
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(delivered, c.texts) << c.name;
    EXPECT_EQ(outcome.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(outcome.finished, c.finished) << c.name;
  }
}

TEST_F(GuestMessageParser, HugePayloadLengthsNeverWrapToASmallSize) {
  for (std::uint64_t payload = 0xFFFFFFE8u; payload <= 0xFFFFFFFFu; ++payload) {
    const Bytes read = Concat({WithWord(GuestExit(3), 16, static_cast<std::uint32_t>(payload)), Bytes(64, 0)});
    EXPECT_EQ(Parse(read).status, qv::ERROR_INSUFFICIENT_BUFFER) << std::hex << payload;
  }
}

TEST_F(GuestMessageParser, AWholeReadOfMaximumSizeIsWalked) {
  const std::string text(qv::MaxMessageBytes - qv::OutputMessageMinBytes, 'x');
  const Outcome outcome = Parse(GuestOutput(text));
  EXPECT_EQ(outcome.status, 0u);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], text);
}

TEST_F(GuestMessageParser, NoMemoryForTheCopyIsReportedBeforeTheStreamIsJudged) {
  const struct {
    const char* name;
    std::uint32_t stream;
  } cases[] = {{"stream 1", 1}, {"stream 2", 2}};
  for (const auto& c : cases) {
    delivered.clear();
    testheap::FailAfter(0);
    EXPECT_EQ(Parse(GuestOutput("hi", c.stream)).status, qv::ERROR_OUTOFMEMORY) << c.name;
    EXPECT_TRUE(delivered.empty()) << c.name;
    testheap::Reset();
  }
}

TEST_F(GuestMessageParser, OutputBeforeAnAllocationFailureStaysDelivered) {
  testheap::FailAfter(1);
  const Outcome outcome = Parse(Concat({GuestOutput("a"), GuestOutput("b"), GuestExit(0)}));
  EXPECT_EQ(outcome.status, qv::ERROR_OUTOFMEMORY);
  EXPECT_EQ(delivered, std::vector<std::string>{"a"});
  EXPECT_EQ(outcome.finished, 0u);
}

TEST_F(GuestMessageParser, ANullCallbackDropsTextsAndCallsNothing) {
  const Outcome ok = Parse(Concat({GuestOutput("dropped"), GuestExit(9)}), nullptr);
  EXPECT_EQ(ok.status, 0u);
  EXPECT_EQ(ok.exitCode, 9u);
  EXPECT_EQ(Parse(GuestOutput("x", 2), nullptr).status, qv::ERROR_INVALID_PARAMETER);
}

TEST_F(GuestMessageParser, ParseAdvancesTheOffsetOnlyOnSuccess) {
  const Bytes read = Concat({GuestOutput("a"), GuestOutput("b", 2)});
  qv::RunContext context{Collect, 0, 0, 0};
  std::uint32_t offset = 0;
  const auto count = static_cast<std::uint32_t>(read.size());
  ASSERT_EQ(qv::ParseGuestMessage(count, offset, read.data(), context), 0u);
  EXPECT_EQ(offset, 37u);
  EXPECT_EQ(qv::ParseGuestMessage(count, offset, read.data(), context), qv::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(offset, 37u);
}

}  // namespace
