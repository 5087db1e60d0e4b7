/*
 * Runs a command against scripted guests that send malformed messages, empty frames, endless
 * output, nothing at all or a stream cut at a random point. RunOnce attaches, runs and closes, and
 * returns the status with the exit code; the script on the endpoint's side decides what the host
 * reads. Delivered output is counted in globals because the callback has no context argument, so
 * SetUp clears them before each test. TearDown then requires that nothing is left open and no heap
 * block is live, whichever way the run ended.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <string>

#include "CountingHeap.h"
#include "GuestEndpoint.h"
#include "LinkFrames.h"
#include "NothingLeftOpen.h"
#include "TempDir.h"
#include "ProcessMemory.h"
#include "Win32Standin/StandinControl.h"
#include "exports/VMCommand.h"
#include "protocol/ChannelMessage.h"


namespace {

constexpr std::uint32_t Target = 9;
// Preset in the exit code, so that a run which fails without a real exit can be shown not to have
// written one.
constexpr std::uint32_t Untouched = 0xC0FFEE;

// Atomic because output may be delivered on another thread, as when a test starts its run through
// std::async.
std::atomic<std::uint64_t> deliveredBytes{0};
std::atomic<int> deliveredTexts{0};

void QV_CALL Count(const char* text) {
  deliveredBytes += std::char_traits<char>::length(text);
  ++deliveredTexts;
}

bool IsRun(const Bytes& message) { return message.size() >= 28 && WordAt(message, 24) == qv::KindRun; }

struct RunOutcome {
  std::uint32_t status;
  std::uint32_t exitCode;
};

RunOutcome RunOnce(std::uint32_t target = Target) {
  void* handle = CommandAttach(target, 1);
  if (handle == nullptr) {
    // The error is read before any other call can replace it, and it is returned in the place of a
    // run's status.
    return {GetLastError(), Untouched};
  }
  const char* argv[] = {"hostile"};
  std::uint32_t exitCode = Untouched;
  const std::uint32_t status = CommandRun(handle, 1, 1, argv, Count, 0, &exitCode);
  CloseHandle(handle);
  return {status, exitCode};
}

class HostileGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    deliveredBytes = 0;
    deliveredTexts = 0;
  }
  // The test body's own objects, its endpoint included, are destroyed before this runs, so what is
  // still counted here belongs to the library.
  void TearDown() override {
    leftOpen.Check();
    EXPECT_EQ(testheap::LiveBlocks(), 0u);
  }
  HypervisorDir dir;
  NothingLeftOpen leftOpen;
};

TEST_F(HostileGuest, MalformedAnswersEndTheRunWithTheirStatus) {
  const Bytes exit = GuestExit(0);
  // Most cases alter one word of a valid message: offset 16 is the payload length, 24 the kind, 32
  // the text length. The two huge payload lengths aim at 32-bit arithmetic: 0xFFFFFFE8 plus the 24
  // header bytes wraps to 0, and 0xFFFFFFFF plus 24 wraps to 23, so a wrapped sum would look small
  // enough to fit.
  const struct {
    const char* name;
    Bytes frame;
    std::uint32_t status;
  } cases[] = {
      {"garbage", Bytes(100, 0xA5), qv::ERROR_INVALID_DATA},
      {"a lone byte", Bytes(1, 0), qv::ERROR_INSUFFICIENT_BUFFER},
      {"a header and nothing more", Bytes(exit.begin(), exit.begin() + 24), qv::ERROR_INSUFFICIENT_BUFFER},
      {"a truncated exit", Bytes(exit.begin(), exit.end() - 1), qv::ERROR_INSUFFICIENT_BUFFER},
      {"payload length 0xFFFFFFFF", WithWord(exit, 16, 0xFFFFFFFF), qv::ERROR_INSUFFICIENT_BUFFER},
      {"payload length 0xFFFFFFE8", WithWord(exit, 16, 0xFFFFFFE8), qv::ERROR_INSUFFICIENT_BUFFER},
      {"text length past the message", WithWord(GuestOutput("abc"), 32, 0x7FFFFFFF), qv::ERROR_INVALID_DATA},
      {"output on stream 2", GuestOutput("err", 2), qv::ERROR_INVALID_PARAMETER},
      {"a pong mid-run", GuestPong(), qv::ERROR_INVALID_FUNCTION},
      {"a run request from the guest", WithWord(exit, 24, qv::KindRun), qv::ERROR_INVALID_FUNCTION},
  };
  for (const auto& c : cases) {
    Endpoint endpoint(dir.path(), Target, Accepting([&](int fd, const Bytes& message) {
                        if (IsRun(message)) {
                          // A good message shares the frame with the bad one. The count of exactly
                          // one delivered text shows that what came before the fault is still
                          // handed over and nothing after it is.
                          WriteFrame(fd, Concat({GuestOutput("before"), c.frame}));
                        }
                      }));
    // SetUp runs once for the whole test, not for each case, so the count is cleared here.
    deliveredTexts = 0;
    const RunOutcome outcome = RunOnce();
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.exitCode, Untouched) << c.name;
    EXPECT_EQ(deliveredTexts.load(), 1) << c.name;
  }
}

TEST_F(HostileGuest, EmptyFramesAreReadForAsLongAsTheyCome) {
  constexpr int Frames = 100000;
  Endpoint endpoint(dir.path(), Target, Accepting([](int fd, const Bytes& message) {
                      if (IsRun(message)) {
                        for (int i = 0; i < Frames; ++i) {
                          // An empty frame is a bare length word of zero. It must count neither as
                          // an answer nor as the end of the stream, however many come in a row.
                          WriteFrame(fd, {});
                        }
                        WriteFrame(fd, GuestExit(7));
                      }
                    }));
  const RunOutcome outcome = RunOnce();
  EXPECT_EQ(outcome.status, 0u);
  EXPECT_EQ(outcome.exitCode, 7u);
}

TEST_F(HostileGuest, AFloodOfOutputKeepsHostMemoryFlat) {
  constexpr std::uint64_t Total = 256ull << 20;
  // The text fills a message to the largest size allowed, so the flood uses the biggest buffers
  // the host must handle.
  const std::string text(qv::MaxMessageBytes - qv::OutputMessageMinBytes, 'f');
  const Bytes frame = GuestOutput(text);
  Endpoint endpoint(dir.path(), Target, Accepting([&](int fd, const Bytes& message) {
                      if (!IsRun(message)) {
                        return;
                      }
                      for (std::uint64_t sent = 0; sent < Total; sent += text.size()) {
                        if (!WriteFrame(fd, frame)) {
                          return;
                        }
                      }
                      WriteFrame(fd, GuestExit(0));
                    }));
  // The peak is a high-water mark, so the difference is only what this run added above it. The
  // limit of 16 MiB is a sixteenth of the 256 MiB sent, so keeping the output would exceed it.
  const std::size_t before = PeakResidentKiB();
  const RunOutcome outcome = RunOnce();
  const std::size_t growth = PeakResidentKiB() - before;
  EXPECT_EQ(outcome.status, 0u);
  // At least, not exactly: the guest sends whole texts until the total is reached, and the last
  // one may pass it.
  EXPECT_GE(deliveredBytes.load(), Total);
#ifndef QV_UNDER_ASAN  // the sanitizer's quarantine keeps freed blocks on purpose
  EXPECT_LT(growth, 16u * 1024) << "peak memory grew by " << growth << " KiB";
#else
  (void)growth;
#endif
}

TEST_F(HostileGuest, AStalledGuestIsWaitedForAndAKillStillGetsThrough) {
  std::promise<void> killed;
  Endpoint endpoint(dir.path(), Target, Accepting([&](int fd, const Bytes& message) {
                      if (IsRun(message)) {
                        WriteFrame(fd, GuestOutput("started"));  // then nothing
                      } else if (WordAt(message, 24) == qv::KindKill) {
                        killed.set_value();
                        WriteFrame(fd, GuestExit(137));
                      }
                    }));
  void* handle = CommandAttach(Target, 1);
  ASSERT_NE(handle, nullptr);
  const char* argv[] = {"sleep", "1000"};
  std::uint32_t exitCode = Untouched;
  // The run blocks its thread until an exit arrives, so it gets its own, and the kill goes out
  // from this one over the same handle.
  auto run = std::async(std::launch::async, [&] { return CommandRun(handle, 1, 2, argv, Count, 0, &exitCode); });
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "the run gave up waiting";
  EXPECT_EQ(CommandKill(handle, 1), 0u);
  // Waits for the guest to see the kill, since a zero status from CommandKill alone does not show
  // that it arrived.
  EXPECT_EQ(killed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(run.get(), 0u);
  EXPECT_EQ(exitCode, 137u);
  CloseHandle(handle);
}

TEST_F(HostileGuest, DisconnectsAtRandomPointsNeverHangOrLeak) {
  constexpr int Runs = 1000;
  // The fixed seed gives the same streams each time, so a failing run number can be reproduced.
  std::mt19937 random(20261230);
  std::vector<Bytes> scripts;
  std::vector<bool> exits;
  for (int i = 0; i < Runs; ++i) {
    Bytes stream;
    const int messages = static_cast<int>(random() % 6);
    for (int m = 0; m < messages; ++m) {
      const Bytes frameBody = GuestOutput(std::string(random() % 200, 'x'));
      // The length word is put on by hand because the stream is cut as raw bytes afterwards, and a
      // cut may fall inside that word.
      Bytes framed(4);
      qv::StoreWord(framed.data(), 0, static_cast<std::uint32_t>(frameBody.size()));
      framed.insert(framed.end(), frameBody.begin(), frameBody.end());
      stream.insert(stream.end(), framed.begin(), framed.end());
    }
    // Cut anywhere, mid-header and mid-message included.
    stream.resize(stream.empty() ? 0 : random() % (stream.size() + 1));
    scripts.push_back(stream);
  }
  std::atomic<int> next{0};
  Endpoint endpoint(
      dir.path(), Target,
      Accepting([&](int fd, const Bytes& message) {
        if (IsRun(message)) {
          // Runs follow one another, so the counter hands script i to run i and the number in a
          // failure names its stream.
          const Bytes& stream = scripts[static_cast<std::size_t>(next++)];
          if (!stream.empty()) {
            send(fd, stream.data(), stream.size(), MSG_NOSIGNAL);
          }
          shutdown(fd, SHUT_RDWR);
        }
      }),
      Runs);
  for (int i = 0; i < Runs; ++i) {
    const RunOutcome outcome = RunOnce();
    // No stream holds an exit message, so even one that was left uncut must end as a broken pipe
    // with the exit code unwritten.
    ASSERT_EQ(outcome.status, ERROR_BROKEN_PIPE) << "run " << i;
    ASSERT_EQ(outcome.exitCode, Untouched) << "run " << i;
  }
}

}  // namespace
