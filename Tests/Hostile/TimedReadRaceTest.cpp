// The timed read's retirement racing the guest's answer: an answer that
// arrives just as the limit runs out is either taken by the timed read or,
// after the read was cancelled, by the next read, never lost and never
// written into a record that was already released.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "GuestEndpoint.h"
#include "LinkFrames.h"
#include "TempDir.h"
#include "Win32Standin/StandinControl.h"
#include "protocol/ChannelMessage.h"
#include "transport/DeviceChannel.h"

namespace {

constexpr std::uint32_t RaceLimitMs = 1;

// Most rounds answer around the host's 1 ms limit, sometimes before, sometimes
// after. On a loaded machine the two threads' scheduling can put every one of
// those on one side, so a few rounds fall far to either side of the limit:
// both outcomes are then seen however the machine runs the threads.
constexpr std::uint32_t FarEvery = 100;
constexpr std::uint32_t FarLateRound = 0;    // answered long after the limit
constexpr std::uint32_t FarEarlyRound = 50;  // waited for with a long limit
constexpr auto FarLateDelay = std::chrono::milliseconds(30);
constexpr std::uint32_t FarEarlyLimitMs = 5000;

std::chrono::microseconds AnswerDelay(std::uint32_t round) {
  if (round % FarEvery == FarLateRound) {
    return FarLateDelay;
  }
  return std::chrono::microseconds(round % 3 * 500);
}

std::uint32_t LimitMs(std::uint32_t round) { return round % FarEvery == FarEarlyRound ? FarEarlyLimitMs : RaceLimitMs; }

TEST(TimedReadRace, AnswersAtTheLimitAreNeverLostOrLate) {
  HypervisorDir dir;
  constexpr int Rounds = 3000;
  Endpoint endpoint(dir.path(), 1, Accepting([](int fd, const Bytes& message) {
                      if (WordAt(message, 24) != qv::KindPing) {
                        return;
                      }
                      std::this_thread::sleep_for(AnswerDelay(WordAt(message, 12)));
                      WriteFrame(fd, GuestPong());
                    }));
  qv::ChannelHandle channel = qv::OpenAttachedChannel(1, 1);
  ASSERT_NE(channel, nullptr);
  int timedOut = 0;
  for (int round = 0; round < Rounds; ++round) {
    const qv::FixedMessage ping = qv::ComposeFixedMessage(qv::KindPing, static_cast<std::uint32_t>(round));
    ASSERT_EQ(qv::ChannelSend(channel, ping.bytes), 0u);
    std::uint8_t answer[qv::FixedMessageBytes];
    std::uint32_t bytes = 0;
    const qv::StatusCode status = qv::ChannelReceiveTimed(channel, answer, sizeof answer,
                                                            LimitMs(static_cast<std::uint32_t>(round)), &bytes);
    ASSERT_EQ(StandinPendingRequestCount(), 0u) << "round " << round << ": a read outlived its call";
    if (status == qv::WAIT_TIMEOUT) {
      ++timedOut;
      // The answer is still coming: the next read must get it.
      ASSERT_EQ(qv::ChannelReceiveTimed(channel, answer, sizeof answer, 5000, &bytes), 0u) << "round " << round;
    } else {
      ASSERT_EQ(status, 0u) << "round " << round;
    }
    ASSERT_EQ(bytes, qv::FixedMessageBytes) << "round " << round;
    ASSERT_EQ(qv::JudgePingAnswer(answer, bytes), 0u) << "round " << round;
  }
  CloseHandle(channel);
  EXPECT_GT(timedOut, 0) << "no round raced the limit";
  EXPECT_LT(timedOut, Rounds) << "no round beat the limit";
  EXPECT_EQ(StandinOpenEventCount(), 0u);
  EXPECT_EQ(StandinOpenFileCount(), 0u);
}

}  // namespace
