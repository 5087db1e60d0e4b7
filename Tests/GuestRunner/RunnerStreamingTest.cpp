// Output as a stream: large volumes arrive whole and in order, a slow host
// holds the runner's memory flat, and a line arrives while the program runs.
#include <gtest/gtest.h>

#include <thread>

#include "RunnerHarness.h"

namespace {

constexpr std::size_t MaxOutputText = 8192 - 36;

// Checks received bytes against what `seq 1 last` prints, piece by piece, so
// a lost, doubled or reordered byte anywhere is caught at its offset.
class SeqChecker {
 public:
  explicit SeqChecker(unsigned long last) : last_(last) { Refill(); }
  void Feed(const std::string& text) {
    for (char c : text) {
      if (bad_) {
        return;
      }
      if (done_ || c != line_[index_]) {
        bad_ = true;
        ADD_FAILURE() << "output differs from seq at byte " << offset_;
        return;
      }
      ++offset_;
      if (++index_ == line_.size()) {
        Refill();
      }
    }
  }
  bool Complete() const { return done_ && !bad_; }
  std::size_t Bytes() const { return offset_; }

 private:
  void Refill() {
    index_ = 0;
    if (next_ > last_) {
      done_ = true;
      return;
    }
    line_ = std::to_string(next_++) + "\n";
  }
  unsigned long last_;
  unsigned long next_ = 1;
  std::string line_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
  bool done_ = false;
  bool bad_ = false;
};

struct StreamTally {
  std::size_t frames = 0;
  std::size_t outputMessages = 0;
  std::size_t largestText = 0;
  std::uint32_t exitCode = ~0u;
};

// Reads a run to its end, feeding the output to the checker; `pauseAfter`
// bytes in, stops reading for a while to let the runner's queue fill.
StreamTally ReadSeqRun(FrameClient& client, SeqChecker& checker, std::size_t pauseAfter = 0,
                       RunnerProcess* runner = nullptr, long* residentGrowth = nullptr) {
  StreamTally tally;
  bool paused = pauseAfter == 0;
  for (;;) {
    Bytes frame;
    if (!client.ReadFrame(frame)) {
      ADD_FAILURE() << "the run did not end; " << checker.Bytes() << " bytes so far";
      return tally;
    }
    ++tally.frames;
    for (const GuestMessageView& message : SplitFrame(frame)) {
      if (message.kind == qv::KindOutput) {
        ++tally.outputMessages;
        tally.largestText = std::max(tally.largestText, message.text.size());
        checker.Feed(message.text);
      } else if (message.kind == qv::KindExit) {
        tally.exitCode = message.word28;
        return tally;
      }
    }
    if (!paused && checker.Bytes() >= pauseAfter) {
      paused = true;
      const long before = runner->ResidentBytes();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      *residentGrowth = runner->ResidentBytes() - before;
    }
  }
}

TEST(RunnerStreaming, LargeOutputArrivesWholeAndInOrderInFullFrames) {
  ListeningRunner runner(QV_GUEST_RUNNER);
  FrameClient client = FrameClient::Connect(runner.SocketPath());
  ASSERT_EQ(client.Attach(), 0u);

  constexpr unsigned long Last = 8'000'000;  // about 61 MiB
  SeqChecker checker(Last);
  client.SendFrame(RunMessage(4, {"seq", "1", std::to_string(Last)}));
  const StreamTally tally = ReadSeqRun(client, checker);

  EXPECT_TRUE(checker.Complete());
  EXPECT_EQ(tally.exitCode, 0u);
  EXPECT_EQ(tally.largestText, MaxOutputText) << "messages as large as a read allows";
  // Output reads are large and batched, so frames are mostly full.
  EXPECT_LT(tally.frames, checker.Bytes() / (MaxOutputText / 2));
}

TEST(RunnerStreaming, SlowHostHoldsRunnerMemoryFlatAndLosesNothing) {
  ListeningRunner runner(QV_GUEST_RUNNER);
  FrameClient client = FrameClient::Connect(runner.SocketPath());
  ASSERT_EQ(client.Attach(), 0u);

  constexpr unsigned long Last = 4'000'000;  // about 30 MiB
  SeqChecker checker(Last);
  client.SendFrame(RunMessage(4, {"seq", "1", std::to_string(Last)}));
  long growth = 0;
  const StreamTally tally = ReadSeqRun(client, checker, 1 << 20, &runner.Process(), &growth);

  EXPECT_TRUE(checker.Complete());
  EXPECT_EQ(tally.exitCode, 0u);
  // While the host did not read, seq could have written everything; the
  // runner must have stopped reading it instead of queueing it.
  EXPECT_LT(growth, 8L << 20) << "the runner's resident memory grew by " << growth << " bytes";
}

TEST(RunnerStreaming, LineReachesTheHostWhileTheProgramStillRuns) {
  ListeningRunner runner(QV_GUEST_RUNNER);
  FrameClient client = FrameClient::Connect(runner.SocketPath());
  ASSERT_EQ(client.Attach(), 0u);

  client.SendFrame(RunMessage(8, {"sh", "-c", "echo started; exec sleep 1000"}));
  const std::vector<GuestMessageView> first = client.ReadMessages();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, qv::KindOutput);
  EXPECT_EQ(first[0].text, "started\n");

  // Still running: a kill is what ends it.
  client.SendFrame(KillMessage(8));
  const RunResult rest = client.CollectRun();
  EXPECT_EQ(rest.output, "");
  EXPECT_EQ(rest.exitCode, 137u);
}

}  // namespace
