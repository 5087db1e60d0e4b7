#include <gtest/gtest.h>

#include "GuestMessages.h"
#include "protocol/ChannelMessage.h"

namespace {

Bytes Fixed(qv::MessageKind kind, std::uint32_t unit) {
  const qv::FixedMessage message = qv::ComposeFixedMessage(kind, unit);
  return Bytes(message.bytes, message.bytes + sizeof message.bytes);
}

TEST(ChannelMessage, PingForUnit7IsTheDocumentedBytes) {
  const Bytes expected = {0x74, 0x73, 0x6F, 0x68, 0, 0, 0, 0, 0x72, 0x64, 0x6D, 0x63, 7, 0, 0, 0,
                          4,    0,    0,    0,    0, 0, 0, 0, 1,    0,    0,    0};
  EXPECT_EQ(Fixed(qv::KindPing, 7), expected);
}

TEST(ChannelMessage, KillDiffersFromPingOnlyInItsLastWord) {
  for (std::uint32_t unit : {0u, 7u, 0xFFFFFFFFu}) {
    Bytes ping = Fixed(qv::KindPing, unit);
    const Bytes kill = Fixed(qv::KindKill, unit);
    EXPECT_EQ(WordAt(ping, qv::OffsetUnit), unit);
    ping[24] = 6;
    EXPECT_EQ(ping, kill) << "unit " << unit;
  }
}

TEST(ChannelMessage, TagsAreWrittenLeastSignificantByteFirst) {
  const Bytes ping = Fixed(qv::KindPing, 0);
  EXPECT_EQ(Bytes(ping.begin(), ping.begin() + 4), (Bytes{0x74, 0x73, 0x6F, 0x68}));
  EXPECT_EQ(Bytes(ping.begin() + 8, ping.begin() + 12), (Bytes{0x72, 0x64, 0x6D, 0x63}));
  const Bytes exit = GuestExit(3);
  EXPECT_EQ(Bytes(exit.begin(), exit.begin() + 4), (Bytes{0x74, 0x73, 0x75, 0x67}));
}

TEST(ChannelMessage, MessageSizeIsPayloadPlusHeaderWithoutWrapping) {
  const struct {
    std::uint32_t payload;
    std::uint64_t size;
  } cases[] = {{4, 28}, {8, 32}, {0, 24}, {0xFFFFFFE7u, 0xFFFFFFFFull}, {0xFFFFFFE8u, 0x100000000ull},
               {0xFFFFFFFFu, 0x100000017ull}};
  for (const auto& c : cases) {
    const Bytes message = WithWord(GuestPong(), qv::OffsetPayloadLength, c.payload);
    EXPECT_EQ(qv::MessageSize(message.data()), c.size) << "payload " << c.payload;
  }
}

TEST(ChannelMessage, ExitWithCode3IsThirtyTwoDocumentedBytes) {
  const Bytes exit = GuestExit(3);
  ASSERT_EQ(exit.size(), 32u);
  EXPECT_EQ(WordAt(exit, 0), qv::TagGuest);
  EXPECT_EQ(WordAt(exit, 16), 8u);
  EXPECT_EQ(Bytes(exit.begin() + 24, exit.end()), (Bytes{4, 0, 0, 0, 3, 0, 0, 0}));
}

TEST(PingAnswer, OnlyATwentyEightBytePongIsAccepted) {
  const Bytes pong = GuestPong();
  const struct {
    const char* name;
    Bytes answer;
    std::uint32_t bytesRead;
    qv::StatusCode status;
  } cases[] = {
      {"pong", pong, 28, 0},
      {"pong with a host tag: the header is not examined", WithWord(pong, 0, qv::TagHost), 28, 0},
      {"pong with a wild payload length", WithWord(pong, 16, 0xFFFFFFFF), 28, 0},
      {"exit kind", WithWord(pong, 24, qv::KindExit), 28, qv::ERROR_INVALID_DATA},
      {"output kind", WithWord(pong, 24, qv::KindOutput), 28, qv::ERROR_INVALID_DATA},
      {"short read", pong, 27, qv::ERROR_INVALID_DATA},
      {"empty read", Bytes(28, 0), 0, qv::ERROR_INVALID_DATA},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::JudgePingAnswer(c.answer.data(), c.bytesRead), c.status) << c.name;
  }
}

}  // namespace
