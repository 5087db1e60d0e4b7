#include <future>
#include <thread>

#include "ChannelFixture.h"
#include "protocol/ChannelMessage.h"

namespace {

constexpr std::uint32_t Untouched = 0xC0FFEE;

struct RunResult {
  std::uint32_t status;
  std::uint32_t exitCode;
};

RunResult RunCommand(void* handle, std::int32_t argc, const char* const* argv, std::uint32_t unit = 7) {
  std::uint32_t exitCode = Untouched;
  const std::uint32_t status = CommandRun(handle, unit, argc, argv, CollectText, 0, &exitCode);
  return {status, exitCode};
}

const char* const LsDashL[] = {"ls", "-l"};

using CommandRunTest = ChannelTest;

TEST_F(CommandRunTest, SendsTheRequestAndRelaysOutputUntilTheExit) {
  void* handle = Attach();
  device->Reply(Concat({GuestOutput("total 0\n"), GuestOutput("x")}));
  device->Reply({}, Later(5));  // a read of 0 bytes just leads to the next
  device->Reply(GuestOutput("y"), Later(5));
  device->Reply(Concat({GuestOutput("z"), GuestExit(3)}));
  const RunResult result = RunCommand(handle, 2, LsDashL);
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(result.exitCode, 3u);
  EXPECT_EQ(DeliveredTexts(), (std::vector<std::string>{"total 0\n", "x", "y", "z"}));
  ASSERT_EQ(device->Writes().size(), 1u);
  const Bytes request = device->Writes()[0];
  ASSERT_EQ(request.size(), 38u);
  EXPECT_EQ(WordAt(request, 12), 7u);
  EXPECT_EQ(WordAt(request, 16), 14u);
  EXPECT_EQ(WordAt(request, 24), static_cast<std::uint32_t>(qv::KindRun));
  EXPECT_EQ(WordAt(request, 28), 2u);
  EXPECT_EQ(Bytes(request.end() - 6, request.end()), (Bytes{0x6C, 0x73, 0, 0x2D, 0x6C, 0}));
}

TEST_F(CommandRunTest, ExitCodeIsPassedUnchanged) {
  void* handle = Attach();
  for (std::uint32_t code : {0u, 1u, 255u, 0x80000000u, 0xFFFFFFFFu}) {
    device->Reply(GuestExit(code));
    const RunResult result = RunCommand(handle, 2, LsDashL);
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(result.exitCode, code);
  }
}

TEST_F(CommandRunTest, FailuresReturnTheirStatusAndLeaveTheExitCodeAlone) {
  const struct {
    const char* name;
    void (*arrange)(ScriptedDevice&);
    std::uint32_t status;
    std::vector<std::string> delivered;
    std::size_t writes;
    int reads;
  } cases[] = {
      {"send fails", [](ScriptedDevice& d) { d.SetWrites(FailAtOnce(ERROR_NO_DATA)); }, ERROR_NO_DATA, {}, 0, 0},
      {"send fails after pending", [](ScriptedDevice& d) { d.SetWrites(FailLater(ERROR_NO_DATA)); }, ERROR_NO_DATA, {}, 0, 0},
      {"read fails after output",
       [](ScriptedDevice& d) {
         d.Reply(GuestOutput("kept"));
         d.ReplyFail(ERROR_BROKEN_PIPE, true);
       },
       ERROR_BROKEN_PIPE, {"kept"}, 1, 2},
      {"exit then a malformed message in the same read",
       [](ScriptedDevice& d) { d.Reply(Concat({GuestExit(3), WithWord(GuestExit(4), 0, 0)})); },
       qv::ERROR_INVALID_DATA, {}, 1, 1},
      {"a pong mid-run", [](ScriptedDevice& d) { d.Reply(Concat({GuestOutput("a"), GuestPong()})); },
       qv::ERROR_INVALID_FUNCTION, {"a"}, 1, 1},
      {"output on stream 2", [](ScriptedDevice& d) { d.Reply(GuestOutput("e", 2)); }, qv::ERROR_INVALID_PARAMETER, {}, 1, 1},
      {"truncated message",
       [](ScriptedDevice& d) {
         const Bytes exit = GuestExit(3);
         d.Reply(Bytes(exit.begin(), exit.end() - 1));
       },
       qv::ERROR_INSUFFICIENT_BUFFER, {}, 1, 1},
      {"too much for one read", [](ScriptedDevice& d) { d.Reply(Bytes(qv::MaxMessageBytes + 1, 0)); }, ERROR_MORE_DATA, {}, 1, 1},
      {"read's event", [](ScriptedDevice&) { StandinFailCall(StandinCallCreateEvent, 1, 8); }, 8, {}, 1, 0},
  };
  for (const auto& c : cases) {
    ResetDevice();
    void* handle = CommandAttach(Target, Unit);
    ASSERT_NE(handle, nullptr);
    DeliveredTexts().clear();
    c.arrange(*device);
    const RunResult result = RunCommand(handle, 2, LsDashL);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.exitCode, Untouched) << c.name;
    EXPECT_EQ(DeliveredTexts(), c.delivered) << c.name;
    EXPECT_EQ(device->Writes().size(), c.writes) << c.name;
    EXPECT_EQ(device->ReadsIssued(), c.reads) << c.name;
    StandinClearFaults();
    CloseHandle(handle);
  }
}

TEST_F(CommandRunTest, RequestsThatCannotBeComposedSendNothing) {
  const std::string tooLong(qv::MaxMessageBytes, 'a');
  const char* const overlong[] = {tooLong.c_str()};
  const char* const withHole[] = {"a", nullptr};
  const struct {
    const char* name;
    std::int32_t argc;
    const char* const* argv;
    std::size_t heapAllowance;
    std::uint32_t status;
  } cases[] = {
      {"over 8192 bytes", 1, overlong, 99, qv::ERROR_BUFFER_OVERFLOW},
      {"null argv", 1, nullptr, 99, qv::ERROR_INVALID_PARAMETER},
      {"null entry", 2, withHole, 99, qv::ERROR_INVALID_PARAMETER},
      {"no memory for the request", 2, LsDashL, 0, qv::ERROR_OUTOFMEMORY},
  };
  void* handle = Attach();
  for (const auto& c : cases) {
    testheap::FailAfter(c.heapAllowance);
    const RunResult result = RunCommand(handle, c.argc, c.argv);
    testheap::Reset();
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.exitCode, Untouched) << c.name;
  }
  EXPECT_TRUE(device->Writes().empty());
  EXPECT_EQ(device->ReadsIssued(), 0);
}

TEST_F(CommandRunTest, NoMemoryForAnOutputCopyEndsTheRunAfterWhatWasDelivered) {
  void* handle = Attach();
  device->Reply(Concat({GuestOutput("a"), GuestOutput("b"), GuestExit(0)}));
  testheap::FailAfter(2);  // the request, then the first copy
  const RunResult result = RunCommand(handle, 2, LsDashL);
  EXPECT_EQ(result.status, qv::ERROR_OUTOFMEMORY);
  EXPECT_EQ(DeliveredTexts(), std::vector<std::string>{"a"});
  EXPECT_EQ(result.exitCode, Untouched);
}

TEST_F(CommandRunTest, NullCallbackAndNullExitCodeAreAccepted) {
  void* handle = Attach();
  device->Reply(Concat({GuestOutput("dropped"), GuestExit(5)}));
  EXPECT_EQ(CommandRun(handle, Unit, 2, LsDashL, nullptr, 0, nullptr), 0u);
}

TEST_F(CommandRunTest, AGuestThatNeverExitsIsReadForever) {
  void* handle = Attach();
  auto run = std::async(std::launch::async, [&] { return RunCommand(handle, 2, LsDashL); });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(device->WaitForPendingReads(1));
    device->Reply(i % 2 == 0 ? Bytes{} : GuestOutput("."));
  }
  ASSERT_TRUE(device->WaitForPendingReads(1));
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the run stopped reading";
  device->Reply(GuestExit(0));
  const RunResult result = run.get();
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(DeliveredTexts().size(), 100u);
}

TEST_F(CommandRunTest, AKillFromAnotherThreadGoesThroughWhileTheRunWaits) {
  void* handle = Attach();
  auto run = std::async(std::launch::async, [&] { return RunCommand(handle, 2, LsDashL, 11); });
  ASSERT_TRUE(device->WaitForPendingReads(1));
  EXPECT_EQ(CommandKill(handle, 11), 0u);
  const std::vector<Bytes> writes = device->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(WordAt(writes[1], 24), static_cast<std::uint32_t>(qv::KindKill));
  EXPECT_EQ(WordAt(writes[1], 12), 11u);
  device->Reply(GuestExit(137));
  const RunResult result = run.get();
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(result.exitCode, 137u);
}

TEST_F(CommandRunTest, ClosingTheHandleUnderAWaitingRunEndsIt) {
  void* handle = CommandAttach(Target, Unit);
  ASSERT_NE(handle, nullptr);
  auto run = std::async(std::launch::async, [&] { return RunCommand(handle, 2, LsDashL); });
  ASSERT_TRUE(device->WaitForPendingReads(1));
  CloseHandle(handle);
  EXPECT_EQ(run.get().status, ERROR_OPERATION_ABORTED);
}

}  // namespace
