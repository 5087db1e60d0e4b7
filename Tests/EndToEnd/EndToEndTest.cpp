#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkFrames.h"
#include "NothingLeftOpen.h"
#include "ProcessMemory.h"
#include "RunnerLauncher.h"
#include "TempDir.h"
#include "Win32Standin/StandinControl.h"
#include "exports/VMCommand.h"

namespace {

constexpr std::uint32_t Target = 21;

// Output gathered by the callback; the callback is a plain function, so it
// writes to one shared sink per test.
struct Sink {
  std::mutex mutex;
  std::string text;
  std::uint64_t bytes = 0;
  std::uint64_t checksum = 0;  // order-sensitive
  bool keepText = true;
};
Sink sink;

void QV_CALL Collect(const char* text) {
  std::lock_guard<std::mutex> lock(sink.mutex);
  for (const char* p = text; *p != '\0'; ++p) {
    sink.checksum = sink.checksum * 1099511628211ull + static_cast<unsigned char>(*p);
    ++sink.bytes;
  }
  if (sink.keepText) {
    sink.text += text;
  }
}

struct Result {
  std::uint32_t status;
  std::uint32_t exitCode;
};

Result RunCommand(void* handle, const std::vector<const char*>& argv, std::uint32_t unit = 1) {
  std::uint32_t exitCode = 0xC0FFEE;
  const std::uint32_t status =
      CommandRun(handle, unit, static_cast<std::int32_t>(argv.size()), argv.data(), Collect, 0, &exitCode);
  return {status, exitCode};
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.text.clear();
    sink.bytes = 0;
    sink.checksum = 0;
    sink.keepText = true;
  }
  void TearDown() override {
    for (void* handle : handles) {
      CloseHandle(handle);
    }
    leftOpen.Check();
  }

  void* Attach(std::uint32_t unit = 1) {
    void* handle = CommandAttach(Target, unit);
    EXPECT_NE(handle, nullptr) << "attach failed with " << GetLastError();
    if (handle != nullptr) {
      handles.push_back(handle);
    }
    return handle;
  }

  HypervisorDir dir;
  // SIGTERM at the end: the runner ends its commands before it goes.
  ListeningRunner runner{QV_GUEST_RUNNER, TargetSocket(dir.path(), Target)};
  NothingLeftOpen leftOpen;  // after the runner, whose start leaves nothing open here
  std::vector<void*> handles;
};

TEST_F(EndToEnd, PingAndExitCodes) {
  void* handle = Attach();
  ASSERT_EQ(CommandPing(handle, 1), 0u);
  const struct {
    std::vector<const char*> argv;
    std::uint32_t exitCode;
  } cases[] = {
      {{"true"}, 0},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "exit 255"}, 255},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
      {{"no-such-program-anywhere"}, 127},
  };
  for (const auto& c : cases) {
    const Result result = RunCommand(handle, c.argv);
    EXPECT_EQ(result.status, 0u) << c.argv[0];
    EXPECT_EQ(result.exitCode, c.exitCode) << c.argv[0];
  }
}

TEST_F(EndToEnd, OutputOfAShortCommand) {
  void* handle = Attach();
  const Result result = RunCommand(handle, {"printf", "%s\\n", "hello", "guest"});
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(sink.text, "hello\nguest\n");
}

TEST_F(EndToEnd, QuarterGibibyteArrivesWholeInOrderWithFlatMemory) {
  constexpr std::uint64_t Total = 256ull << 20;
  // Non-NUL, non-repeating within a line, so a lost or swapped piece changes the checksum.
  const std::string script = "awk 'BEGIN { for (i = 0; i < " + std::to_string(Total / 64) +
                             "; i++) printf \"%063d\\n\", i }'";
  {
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.keepText = false;
  }
  std::uint64_t expected = 0;
  std::uint64_t expectedBytes = 0;
  char line[65];
  for (std::uint64_t i = 0; i < Total / 64; ++i) {
    std::snprintf(line, sizeof line, "%063llu\n", static_cast<unsigned long long>(i));
    for (int k = 0; k < 64; ++k) {
      expected = expected * 1099511628211ull + static_cast<unsigned char>(line[k]);
    }
    expectedBytes += 64;
  }
  void* handle = Attach();
  const std::size_t before = PeakResidentKiB();
  const Result result = RunCommand(handle, {"sh", "-c", script.c_str()});
  const std::size_t growth = PeakResidentKiB() - before;
#ifndef QV_UNDER_ASAN  // the sanitizer's quarantine keeps freed blocks on purpose
  EXPECT_LT(growth, 8u * 1024) << "peak memory grew by " << growth << " KiB";
#else
  (void)growth;
#endif
  ASSERT_EQ(result.status, 0u);
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(sink.bytes, expectedBytes);
  EXPECT_EQ(sink.checksum, expected);
}

TEST_F(EndToEnd, ALineReachesTheCallbackWhileTheProgramStillRuns) {
  void* handle = Attach();
  std::promise<void> sawLine;
  std::atomic<bool> seen{false};
  auto run = std::async(std::launch::async, [&] { return RunCommand(handle, {"sh", "-c", "echo early; sleep 30; echo late"}); });
  for (int i = 0; i < 500 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> lock(sink.mutex);
    seen = sink.text == "early\n";
  }
  EXPECT_TRUE(seen) << "the first line did not arrive while the program ran";
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(CommandKill(handle, 1), 0u);
  EXPECT_EQ(run.get().exitCode, 128u + SIGKILL);
}

TEST_F(EndToEnd, AKillFromAnotherThreadEndsASleep) {
  void* handle = Attach();
  auto run = std::async(std::launch::async, [&] { return RunCommand(handle, {"sleep", "1000"}, 4); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(CommandKill(handle, 4), 0u);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const Result result = run.get();
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(result.exitCode, 137u);
}

TEST_F(EndToEnd, ARunnerKilledMidRunFailsTheRunPromptly) {
  void* handle = Attach();
  auto run = std::async(std::launch::async, [&] { return RunCommand(handle, {"sleep", "1000"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  runner.Stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the run hung";
  EXPECT_EQ(run.get().status, ERROR_BROKEN_PIPE);
}

TEST_F(EndToEnd, AnAbsentTargetFailsTheAttach) {
  SetLastError(0);
  EXPECT_EQ(CommandAttach(Target + 1, 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(EndToEnd, SixtyFourRunsOnSixtyFourHandlesAtOnce) {
  constexpr int Runs = 64;
  {
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.keepText = false;
  }
  std::vector<std::future<Result>> runs;
  for (int i = 0; i < Runs; ++i) {
    void* handle = Attach(static_cast<std::uint32_t>(100 + i));
    ASSERT_NE(handle, nullptr);
    runs.push_back(std::async(std::launch::async, [handle, i] {
      const std::string code = "head -c 100000 /dev/zero | tr '\\0' x; exit " + std::to_string(i);
      return RunCommand(handle, {"sh", "-c", code.c_str()}, static_cast<std::uint32_t>(100 + i));
    }));
  }
  for (int i = 0; i < Runs; ++i) {
    const Result result = runs[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(result.status, 0u) << "run " << i;
    EXPECT_EQ(result.exitCode, static_cast<std::uint32_t>(i)) << "run " << i;
  }
  EXPECT_EQ(sink.bytes, 100000ull * Runs);
}

}  // namespace
