// Runs against the real platform: output over several reads (some pending,
// some of 0 bytes, with writes that pend), the largest request, a kill sent
// from a second thread while the run waits, and malformed guest messages.
#include <windows.h>

#include <string>
#include <vector>

#include "CaseRunner.h"
#include "DriverProbe.h"
#include "LibraryBinding.h"
#include "TestChannel.h"

namespace {

constexpr std::uint32_t Untouched = 0xDEADBEEF;  // an exit code the library must leave alone
constexpr std::uint32_t Reserved = 0x5EED;
constexpr std::uint32_t MaxMessageBytes = 8192;
constexpr std::uint32_t RunHeaderBytes = 32;
constexpr std::uint32_t BufferOverflow = 111;
constexpr DWORD ThreadLimitMs = 5000;


std::vector<const char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<const char*> pointers;
  pointers.reserve(texts.size());
  for (const std::string& text : texts) pointers.push_back(text.c_str());
  return pointers;
}

void RunAnswered(CaseContext& context) {
  struct Row {
    std::uint32_t guest;
    std::vector<std::string> argv;
  };
  const Row rows[] = {
      {GuestAnswering, {"ls", "-l"}},
      {GuestAnswering, {}},
      {GuestAnswering, {"", "two words", "\xC3\xA9t\xC3\xA9"}},  // bytes go through unconverted
      {GuestPendingWrites, {"ls", "-l"}},
      {GuestEmptyReads, {"ls", "-l"}},
  };
  for (const Row& row : rows) {
    const std::string label = "guest " + std::to_string(row.guest) + " argv " + Describe(row.argv) + ": ";
    TestChannel channel(context, row.guest);
    if (!channel) return;
    OutputLog log;
    std::vector<const char*> argv = Pointers(row.argv);
    const auto argc = static_cast<std::int32_t>(argv.size());
    std::uint32_t exitCode = Untouched;
    context.ExpectEqual(label + "run", CallRun(channel.Handle(), TestUnit, argc, argv.data(), OutputLog::Collect,
                                               Reserved, &exitCode),
                        0);
    std::vector<std::string> expected = row.argv;
    expected.push_back(GUEST_DONE_TEXT);
    context.ExpectEqual(label + "output", log.Texts(), expected);
    context.Expect(log.ArgumentSlotsAgree(), label + "the callback's argument moved on the stack between calls");
    context.ExpectEqual(label + "exit code", exitCode, GUEST_ANSWERED_EXIT_BASE + static_cast<std::uint32_t>(argc));
  }
  ExpectNoStackFaults(context);
}

// Empty strings add one byte each: the most that fit make a request of
// exactly 8192 bytes, which goes through the device whole; one more is
// refused before anything is written.
void RunLargestRequest(CaseContext& context) {
  const std::uint32_t fitting = MaxMessageBytes - RunHeaderBytes;
  const std::vector<const char*> argv(fitting + 1, "");
  TestChannel channel(context, GuestAnswering);
  if (!channel) return;
  DriverCounts before{};
  DriverCounts after{};
  std::string error;
  if (!ReadDriverCounts(&before, &error)) {
    context.Fail(error);
    return;
  }

  OutputLog log;
  std::uint32_t exitCode = Untouched;
  context.ExpectEqual("run of 8192 bytes",
                      CallRun(channel.Handle(), TestUnit, static_cast<std::int32_t>(fitting), argv.data(),
                              OutputLog::Collect, Reserved, &exitCode),
                      0);
  context.ExpectEqual("exit code", exitCode, GUEST_ANSWERED_EXIT_BASE + fitting);
  context.ExpectEqual("output", log.Texts(), {GUEST_DONE_TEXT});

  exitCode = Untouched;
  context.ExpectEqual("run of 8193 bytes",
                      CallRun(channel.Handle(), TestUnit, static_cast<std::int32_t>(fitting + 1), argv.data(),
                              OutputLog::Collect, Reserved, &exitCode),
                      BufferOverflow);
  context.ExpectEqual("exit code after the refusal", exitCode, Untouched);
  if (!ReadDriverCounts(&after, &error)) {
    context.Fail(error);
    return;
  }
  context.ExpectEqual("messages the driver took", after.hostMessages - before.hostMessages, 1);
  ExpectNoStackFaults(context);
}

struct RunThread {
  void* channel;
  std::uint32_t status;
  std::uint32_t exitCode;
};

DWORD WINAPI RunUntilExit(void* parameter) {
  auto* run = static_cast<RunThread*>(parameter);
  static const char* const argv[] = {"sleep", "forever"};
  run->status = CallRun(run->channel, TestUnit, 2, argv, OutputLog::Collect, Reserved, &run->exitCode);
  return 0;
}

// The run waits in a pending read; the kill is written on the same handle
// from this thread meanwhile, and the guest's exit message ends the run.
void KillWhileRunWaits(CaseContext& context) {
  TestChannel channel(context, GuestLongRun);
  if (!channel) return;
  OutputLog log;
  RunThread run{channel.Handle(), Untouched, Untouched};
  HANDLE thread = CreateThread(nullptr, 0, RunUntilExit, &run, 0, nullptr);
  if (!thread) {
    context.Fail("CreateThread failed, error " + std::to_string(GetLastError()));
    return;
  }
  context.Expect(log.AwaitFirst(ThreadLimitMs), "the run's first output never came");
  Sleep(200);
  context.Expect(WaitForSingleObject(thread, 0) == WAIT_TIMEOUT, "the run returned before the kill");
  context.ExpectEqual("kill", CallKill(channel.Handle(), TestUnit), 0);
  const bool ended = WaitForSingleObject(thread, ThreadLimitMs) == WAIT_OBJECT_0;
  context.Expect(ended, "the run did not end after the kill");
  if (!ended) {
    // Closing the handle makes the driver cancel the run's read.
    channel.Close();
    WaitForSingleObject(thread, INFINITE);
  }
  CloseHandle(thread);
  context.ExpectEqual("run", run.status, 0);
  context.ExpectEqual("exit code", run.exitCode, GUEST_KILLED_EXIT_CODE);
  context.ExpectEqual("output", log.Texts(), {GUEST_RUNNING_TEXT});
  if (!ended) context.Fail("(handle closed early to end the run)");
  ExpectNoStackFaults(context);
}

void RunMeetsMalformedMessage(CaseContext& context) {
  struct Row {
    std::uint32_t guest;
    std::uint32_t status;
    const char* what;
  };
  const Row rows[] = {
      {GuestBadTag, 13, "host tag"},
      {GuestPongInRun, 1, "pong during a run"},
      {GuestTruncated, 122, "message cut short"},
      {GuestWrongStream, 87, "output on stream 2"},
      {GuestExitThenBadTag, 13, "exit, then a host tag in the same read"},
  };
  for (const Row& row : rows) {
    const std::string label = std::string(row.what) + ": ";
    TestChannel channel(context, row.guest);
    if (!channel) return;
    OutputLog log;
    static const char* const argv[] = {"ls"};
    std::uint32_t exitCode = Untouched;
    context.ExpectEqual(label + "run", CallRun(channel.Handle(), TestUnit, 1, argv, OutputLog::Collect, Reserved, &exitCode),
                        row.status);
    context.ExpectEqual(label + "exit code", exitCode, Untouched);
    context.ExpectEqual(label + "output delivered before it", log.Texts(), {GUEST_BEFORE_TEXT});
  }
  ExpectNoStackFaults(context);
}

// Runs last: every handle of the cases closed, no read left pending, and no
// host message the driver had to refuse.
void DriverLeftClean(CaseContext& context) {
  context.ExpectEqual("open handles", AwaitOpenHandles(0, 3000), 0);
  DriverCounts counts{};
  std::string error;
  if (!ReadDriverCounts(&counts, &error)) {
    context.Fail(error);
    return;
  }
  context.ExpectEqual("reads pending", counts.pendingReads, 0);
  context.ExpectEqual("malformed host messages", counts.rejectedMessages, 0);
}

}  // namespace

const std::vector<TestCase>& CommandRunCases() {
  static const std::vector<TestCase> cases = {
      {"driver", "RunAnswered", RunAnswered},
      {"driver", "RunLargestRequest", RunLargestRequest},
      {"driver", "KillWhileRunWaits", KillWhileRunWaits},
      {"driver", "RunMeetsMalformedMessage", RunMeetsMalformedMessage},
      {"driver", "DriverLeftClean", DriverLeftClean},
  };
  return cases;
}
