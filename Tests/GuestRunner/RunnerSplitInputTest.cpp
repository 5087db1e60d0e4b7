// The runner's reassembly of host frames from a socket that delivers them in
// pieces: the same streams sent whole would prove nothing about it. A pause
// between pieces lets the runner read each one on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "RunnerHarness.h"
#include "protocol/WireFormat.h"

namespace {

constexpr auto PieceGap = std::chrono::microseconds(500);

Bytes Concatenated(const std::vector<Bytes>& frames) {
  Bytes stream;
  for (const Bytes& frame : frames) {
    const Bytes framed = Framed(frame);
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  return stream;
}

void SendByteByByte(FrameClient& client, const Bytes& stream) {
  for (std::uint8_t byte : stream) {
    client.SendRaw({byte});
    std::this_thread::sleep_for(PieceGap);
  }
}

void ExpectPongAnswer(FrameClient& client, std::uint32_t unit) {
  const std::vector<GuestMessageView> answer = client.ReadMessages();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].kind, qv::KindPong);
  EXPECT_EQ(answer[0].unit, unit);
}

void ExpectAttached(FrameClient& client) {
  Bytes answer;
  ASSERT_TRUE(client.ReadFrame(answer));
  EXPECT_EQ(answer, Answer(0));
}

TEST(RunnerSplitInput, AStreamSplitInTwoAtEveryByteIsAnsweredInFull) {
  ListeningRunner runner(QV_GUEST_RUNNER);
  const Bytes stream = Concatenated({AttachRequest(1, 1), PingMessage(3), PingMessage(4)});
  for (std::size_t split = 1; split < stream.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    FrameClient client = FrameClient::Connect(runner.SocketPath());
    client.SendRaw(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split)));
    std::this_thread::sleep_for(PieceGap);
    client.SendRaw(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end()));
    ExpectAttached(client);
    ExpectPongAnswer(client, 3);
    ExpectPongAnswer(client, 4);
    if (::testing::Test::HasFailure()) {
      break;  // one position's report says it; hundreds more would bury it
    }
  }
}

TEST(RunnerSplitInput, AStreamSentByteByByteRunsItsCommand) {
  ListeningRunner runner(QV_GUEST_RUNNER);
  FrameClient client = FrameClient::Connect(runner.SocketPath());
  SendByteByByte(client, Concatenated({AttachRequest(1, 1), PingMessage(3), RunMessage(5, {"echo", "split"})}));
  ExpectAttached(client);
  ExpectPongAnswer(client, 3);
  const RunResult run = client.CollectRun();
  EXPECT_EQ(run.output, "split\n");
  EXPECT_EQ(run.exitCode, 0u);
  SendByteByByte(client, Concatenated({PingMessage(6)}));
  ExpectPongAnswer(client, 6);
}

// Frames whole before a bad length word are answered before the link
// closes, however the stream is cut: byte by byte the runner reads each
// frame apart from the word; in one write it reads them with it.
TEST(RunnerSplitInput, ATooLongLengthWordClosesOnlyItsLinkAfterAnsweringWhatCameBefore) {
  ListeningRunner runner(QV_GUEST_RUNNER);
  FrameClient bystander = FrameClient::Connect(runner.SocketPath());
  ASSERT_EQ(bystander.Attach(), 0u);
  const std::vector<std::vector<Bytes>> before = {{}, {PingMessage(3)}, {PingMessage(3), PingMessage(4)}};
  for (const bool byteByByte : {true, false}) {
    for (const std::vector<Bytes>& frames : before) {
      SCOPED_TRACE(std::to_string(frames.size()) + " frames before the bad word, sent " +
                   (byteByByte ? "byte by byte" : "in one write"));
      FrameClient client = FrameClient::Connect(runner.SocketPath());
      ASSERT_EQ(client.Attach(), 0u);
      Bytes stream = Concatenated(frames);
      Bytes word(LengthWordBytes);
      PutWord(word, 0, qv::MaxMessageBytes + 1);
      stream.insert(stream.end(), word.begin(), word.end());
      if (byteByByte) {
        SendByteByByte(client, stream);
      } else {
        client.SendRaw(stream);
      }
      for (std::size_t i = 0; i < frames.size(); ++i) {
        ExpectPongAnswer(client, 3 + static_cast<std::uint32_t>(i));
      }
      // Nothing behind the word: the runner must judge it on the word alone.
      EXPECT_TRUE(client.WaitClosed());
      bystander.SendFrame(PingMessage(9));
      ExpectPongAnswer(bystander, 9);
    }
  }
}

}  // namespace
