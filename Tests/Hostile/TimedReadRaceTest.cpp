// The timed read's retirement racing the guest's answer: an answer that
// arrives just as the limit runs out is either taken by the timed read or,
// after the read was cancelled, by the next read, never lost and never
// written into a record that was already released.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "GuestEndpoint.h"
#include "LinkFrames.h"
#include "TempDir.h"
#include "Win32Standin/StandinControl.h"
#include "protocol/ChannelMessage.h"
#include "transport/DeviceChannel.h"

namespace {

TEST(TimedReadRace, AnswersAtTheLimitAreNeverLostOrLate) {
  HypervisorDir dir;
  constexpr int Rounds = 3000;
  Endpoint endpoint(dir.path(), 1, Accepting([](int fd, const Bytes& message) {
                      if (WordAt(message, 24) != qv::KindPing) {
                        return;
                      }
                      // Answer around the host's 1 ms limit: sometimes before, sometimes after.
                      const auto delay = std::chrono::microseconds(WordAt(message, 12) % 3 * 500);
                      std::this_thread::sleep_for(delay);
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
    const qv::StatusCode status = qv::ChannelReceiveTimed(channel, answer, sizeof answer, 1, &bytes);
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
