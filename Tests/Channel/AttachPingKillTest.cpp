#include <chrono>
#include <cstdlib>

#include "ChannelFixture.h"
#include "protocol/ChannelMessage.h"

namespace {

using Clock = std::chrono::steady_clock;

Bytes FixedFor(qv::MessageKind kind, std::uint32_t unit) {
  const qv::FixedMessage message = qv::ComposeFixedMessage(kind, unit);
  return Bytes(message.bytes, message.bytes + sizeof message.bytes);
}

using AttachTest = ChannelTest;

TEST_F(AttachTest, SendsTheAttachRecordAndReturnsTheHandle) {
  void* handle = CommandAttach(0xA1B2C3D4, 0x01020304);
  ASSERT_NE(handle, nullptr);
  handles.push_back(handle);
  const std::vector<Bytes> records = device->AttachRecords();
  ASSERT_EQ(records.size(), 1u);
  Bytes expected(264, 0);
  expected[0] = 0xD4, expected[1] = 0xC3, expected[2] = 0xB2, expected[3] = 0xA1;
  expected[4] = 1;
  expected[8] = 0x72, expected[9] = 0x64, expected[10] = 0x6D, expected[11] = 0x63;
  expected[12] = 4, expected[13] = 3, expected[14] = 2, expected[15] = 1;
  EXPECT_EQ(records[0], expected);
  EXPECT_EQ(StandinOpenFileCount(), 1u);
}

TEST_F(AttachTest, FailuresReturnNullWithTheReasonAndLeaveNoHandleOpen) {
  const struct {
    const char* name;
    void (*arrange)(ScriptedDevice&);
    DWORD lastError;
  } cases[] = {
      {"device refuses the open", [](ScriptedDevice& d) { d.RefuseOpen(ERROR_FILE_NOT_FOUND); }, ERROR_FILE_NOT_FOUND},
      {"open fails", [](ScriptedDevice&) { StandinFailCall(StandinCallCreateFile, 0, 5); }, 5},
      {"attach refused", [](ScriptedDevice& d) { d.RefuseAttach(31); }, 31},
      {"attach request fails", [](ScriptedDevice&) { StandinFailCall(StandinCallDeviceIoControl, 0, 1117); }, 1117},
      {"attach refused and the close changes the last error: the refusal is what is reported",
       [](ScriptedDevice& d) {
         d.RefuseAttach(31);
         d.DirtyLastErrorOnClose(ERROR_INVALID_HANDLE);
       },
       31},
  };
  for (const auto& c : cases) {
    ResetDevice();
    c.arrange(*device);
    SetLastError(0);
    EXPECT_EQ(CommandAttach(Target, Unit), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), c.lastError) << c.name;
    StandinClearFaults();
    if (StandinOpenFileCount() != 0) {
      ADD_FAILURE() << c.name << ": handle left open";
    }
  }
}

TEST_F(AttachTest, NoDeviceAtAllIsFileNotFound) {
  device.reset();  // the built-in guest link takes the path back
  setenv("QV_HYPERVISOR_DIR", "/nonexistent/qv-hypervisor", 1);
  SetLastError(0);
  EXPECT_EQ(CommandAttach(Target, Unit), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  unsetenv("QV_HYPERVISOR_DIR");
  ResetDevice();
}

using PingTest = ChannelTest;

TEST_F(PingTest, SendsThePingForTheUnitAndAcceptsAPong) {
  void* handle = Attach();
  device->Reply(GuestPong());
  EXPECT_EQ(CommandPing(handle, 42), 0u);
  ASSERT_EQ(device->Writes().size(), 1u);
  EXPECT_EQ(device->Writes()[0], FixedFor(qv::KindPing, 42));
}

TEST_F(PingTest, JudgesTheAnswerByItsSizeAndKindOnly) {
  const Bytes pong = GuestPong();
  const struct {
    const char* name;
    Bytes answer;
    Completion completion;
    std::uint32_t status;
  } cases[] = {
      {"pong at once", pong, AtOnce(), 0},
      {"pong later", pong, Later(30), 0},
      {"pong with a host tag", WithWord(pong, 0, qv::TagHost), AtOnce(), 0},
      {"exit kind", WithWord(pong, 24, qv::KindExit), AtOnce(), qv::ERROR_INVALID_DATA},
      {"output kind", WithWord(pong, 24, qv::KindOutput), Later(5), qv::ERROR_INVALID_DATA},
      {"27 bytes", Bytes(pong.begin(), pong.end() - 1), AtOnce(), qv::ERROR_INVALID_DATA},
      {"0 bytes", {}, AtOnce(), qv::ERROR_INVALID_DATA},
      {"more than the answer's 28 bytes", GuestExit(0), AtOnce(), ERROR_MORE_DATA},
  };
  void* handle = Attach();
  for (const auto& c : cases) {
    device->Reply(c.answer, c.completion);
    EXPECT_EQ(CommandPing(handle, Unit), c.status) << c.name;
  }
}

TEST_F(PingTest, NoAnswerWithinTheLimitTimesOutAndTheNextMessageReachesTheNextPing) {
  void* handle = Attach();
  const auto start = Clock::now();
  EXPECT_EQ(CommandPing(handle, Unit), qv::WAIT_TIMEOUT);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(device->ReadsPending(), 0) << "the timed-out read was not retired";
  device->Reply(GuestPong());  // the guest answers late
  EXPECT_EQ(CommandPing(handle, Unit), 0u);
}

TEST_F(PingTest, AnAnswerAfterTheLimitIsTimedOutAndRetired) {
  void* handle = Attach();
  device->Reply(GuestPong(), Later(1300));
  EXPECT_EQ(CommandPing(handle, Unit), qv::WAIT_TIMEOUT);
  EXPECT_EQ(StandinPendingRequestCount(), 0u);
  device->Reply(GuestPong());
  EXPECT_EQ(CommandPing(handle, Unit), 0u);
}

TEST_F(PingTest, PlatformFailuresAreReportedUnchanged) {
  const struct {
    const char* name;
    void (*arrange)(ScriptedDevice&);
    std::uint32_t status;
    int readsIssued;
  } cases[] = {
      {"send's event", [](ScriptedDevice&) { StandinFailCall(StandinCallCreateEvent, 0, 8); }, 8, 0},
      {"send fails at once", [](ScriptedDevice& d) { d.SetWrites(FailAtOnce(ERROR_NO_DATA)); }, ERROR_NO_DATA, 0},
      {"send fails after pending", [](ScriptedDevice& d) { d.SetWrites(FailLater(ERROR_NO_DATA)); }, ERROR_NO_DATA, 0},
      {"read's event", [](ScriptedDevice&) { StandinFailCall(StandinCallCreateEvent, 1, 8); }, 8, 0},
      {"read fails at once", [](ScriptedDevice& d) { d.ReplyFail(ERROR_BROKEN_PIPE); }, ERROR_BROKEN_PIPE, 1},
      {"read fails after pending", [](ScriptedDevice& d) { d.ReplyFail(ERROR_BROKEN_PIPE, true); }, ERROR_BROKEN_PIPE, 1},
      {"read call fails", [](ScriptedDevice&) { StandinFailCall(StandinCallReadFile, 0, 6); }, 6, 0},
      {"completion reports a failure",
       [](ScriptedDevice& d) {
         d.Reply(GuestPong(), Later(20));
         StandinFailCall(StandinCallGetOverlappedResult, 0, 1117);
       },
       1117, 1},
      {"wait fails: the completion is still collected",
       [](ScriptedDevice& d) {
         d.Reply(GuestPong(), Later(20));
         StandinFailCall(StandinCallWaitForSingleObject, 0, 6);
       },
       0, 1},
      {"cancel fails: the late answer is still awaited and kept",
       [](ScriptedDevice& d) {
         d.Reply(GuestPong(), Later(1200));
         StandinFailCall(StandinCallCancelIoEx, 0, 6);
       },
       0, 1},
  };
  for (const auto& c : cases) {
    ResetDevice();
    void* handle = CommandAttach(Target, Unit);
    ASSERT_NE(handle, nullptr) << c.name;
    c.arrange(*device);
    EXPECT_EQ(CommandPing(handle, Unit), c.status) << c.name;
    EXPECT_EQ(device->ReadsIssued(), c.readsIssued) << c.name;
    StandinClearFaults();
    CloseHandle(handle);
    EXPECT_EQ(StandinOpenEventCount(), 0u) << c.name;
    EXPECT_EQ(StandinPendingRequestCount(), 0u) << c.name;
  }
}

using KillTest = ChannelTest;

TEST_F(KillTest, SendsTheKillForTheUnitAndAwaitsNothing) {
  const struct {
    const char* name;
    Completion writes;
    std::uint32_t status;
  } cases[] = {
      {"at once", AtOnce(), 0},
      {"write pends", Later(30), 0},
      {"write fails at once", FailAtOnce(ERROR_NO_DATA), ERROR_NO_DATA},
      {"write fails after pending", FailLater(ERROR_BROKEN_PIPE), ERROR_BROKEN_PIPE},
  };
  for (const auto& c : cases) {
    ResetDevice();
    void* handle = CommandAttach(Target, Unit);
    ASSERT_NE(handle, nullptr);
    device->SetWrites(c.writes);
    EXPECT_EQ(CommandKill(handle, 9), c.status) << c.name;
    if (c.status == 0) {
      ASSERT_EQ(device->Writes().size(), 1u) << c.name;
      EXPECT_EQ(device->Writes()[0], FixedFor(qv::KindKill, 9)) << c.name;
    }
    EXPECT_EQ(device->ReadsIssued(), 0) << c.name;
    CloseHandle(handle);
  }
}

TEST_F(KillTest, NoEventMeansNothingIsSent) {
  void* handle = Attach();
  StandinFailCall(StandinCallCreateEvent, 0, 8);
  EXPECT_EQ(CommandKill(handle, Unit), 8u);
  EXPECT_TRUE(device->Writes().empty());
}

}  // namespace
