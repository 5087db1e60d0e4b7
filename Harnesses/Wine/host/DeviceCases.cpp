// Attach, ping and kill against the real platform: the device missing, the
// scripted driver refusing the attach, answering, staying silent, answering
// late, answering with a read of 0 bytes, and writes that pend.
#include <windows.h>

#include <string>
#include <vector>

#include "CaseRunner.h"
#include "DriverProbe.h"
#include "LibraryBinding.h"
#include "TestChannel.h"

namespace {

constexpr std::uint32_t WaitTimeout = 258;
constexpr std::uint32_t InvalidData = 13;
// Handles may reach the driver's close a little after CloseHandle.
constexpr unsigned CloseSettleMs = 3000;
// The library's ping waits 1000 ms; the platform may add its own latency.
constexpr DWORD PingLimitLowMs = 950;
constexpr DWORD PingLimitHighMs = 3000;
// GetTickCount's granularity, for lower bounds on how long a call waited.
constexpr DWORD TickSlackMs = 16;

bool Counts(CaseContext& context, DriverCounts* counts) {
  std::string error;
  if (ReadDriverCounts(counts, &error)) return true;
  context.Fail(error);
  return false;
}


void DeviceMissing(CaseContext& context) {
  DWORD error = 0;
  void* handle = CallAttach(GuestAnswering, TestUnit, &error);
  context.Expect(handle == nullptr, "attach succeeded without the driver");
  if (handle) CloseHandle(handle);
  context.ExpectEqual("last error", error, ERROR_FILE_NOT_FOUND);
  ExpectNoStackFaults(context);
}

void AttachRefused(CaseContext& context) {
  struct Row {
    std::uint32_t target;
    DWORD error;
  };
  const Row rows[] = {
      {GuestRefusesAccess, GUEST_REFUSED_ACCESS_ERROR},
      {GuestRefusesRequest, GUEST_REFUSED_REQUEST_ERROR},
      {0x7FFF, ERROR_INVALID_PARAMETER},  // a target the driver does not know
  };
  const std::uint32_t baseline = AwaitOpenHandles(0, CloseSettleMs);
  if (baseline == UINT32_MAX) {
    context.Fail("cannot read the driver's counts");
    return;
  }
  for (const Row& row : rows) {
    const std::string label = "target " + std::to_string(row.target) + ": ";
    DWORD error = 0;
    void* handle = CallAttach(row.target, TestUnit, &error);
    context.Expect(handle == nullptr, label + "attach succeeded");
    if (handle) CloseHandle(handle);
    context.ExpectEqual(label + "last error", error, row.error);
    context.ExpectEqual(label + "open handles after the refusal", AwaitOpenHandles(baseline, CloseSettleMs), baseline);
  }
  ExpectNoStackFaults(context);
}

void PingAnswered(CaseContext& context) {
  const std::uint32_t guests[] = {GuestAnswering, GuestPendingWrites, GuestLongRun};
  for (std::uint32_t guest : guests) {
    DriverCounts before{};
    DriverCounts after{};
    if (!Counts(context, &before)) return;
    {
      TestChannel channel(context, guest);
      if (!channel) return;
      const std::string label = "guest " + std::to_string(guest) + ": ";
      context.ExpectEqual(label + "ping", CallPing(channel.Handle(), TestUnit), 0);
      context.ExpectEqual(label + "second ping", CallPing(channel.Handle(), TestUnit), 0);
      if (!Counts(context, &after)) return;
      const std::uint32_t pended = guest == GuestPendingWrites ? 2 : 0;
      context.ExpectEqual(label + "writes that pended", after.pendedWrites - before.pendedWrites, pended);
      context.ExpectEqual(label + "messages the driver took", after.hostMessages - before.hostMessages, 2);
    }
  }
  ExpectNoStackFaults(context);
}

void KillSent(CaseContext& context) {
  const std::uint32_t guests[] = {GuestAnswering, GuestPendingWrites};
  for (std::uint32_t guest : guests) {
    TestChannel channel(context, guest);
    if (!channel) return;
    // No command is running: the kill is sent all the same, and nothing
    // comes back to disturb the next ping. A pended write is waited for.
    const DWORD start = GetTickCount();
    context.ExpectEqual("guest " + std::to_string(guest) + ": kill", CallKill(channel.Handle(), TestUnit), 0);
    const DWORD took = GetTickCount() - start;
    if (guest == GuestPendingWrites) {
      context.Expect(took + TickSlackMs >= GUEST_PENDED_WRITE_MS,
                     "kill returned after " + std::to_string(took) + " ms, before its pended write completed");
    }
    context.ExpectEqual("guest " + std::to_string(guest) + ": ping after the kill", CallPing(channel.Handle(), TestUnit), 0);
  }
  ExpectNoStackFaults(context);
}

void PingTimesOut(CaseContext& context) {
  DriverCounts before{};
  DriverCounts after{};
  if (!Counts(context, &before)) return;
  TestChannel channel(context, GuestSilent);
  if (!channel) return;
  const DWORD start = GetTickCount();
  const std::uint32_t status = CallPing(channel.Handle(), TestUnit);
  const DWORD elapsed = GetTickCount() - start;
  context.ExpectEqual("ping", status, WaitTimeout);
  context.Expect(elapsed >= PingLimitLowMs && elapsed <= PingLimitHighMs,
                 "ping gave up after " + std::to_string(elapsed) + " ms, not about 1000");
  if (!Counts(context, &after)) return;
  // The read was cancelled and collected before the ping returned.
  context.ExpectEqual("reads still pending", after.pendingReads, 0);
  context.ExpectEqual("reads cancelled", after.cancelledReads - before.cancelledReads, 1);
  ExpectNoStackFaults(context);
}

// The pong to a timed-out ping arrives later; since the timed-out read was
// retired, no read of the library is left to swallow it, and the next ping
// takes it at once.
void LateAnswerReachesNextPing(CaseContext& context) {
  TestChannel channel(context, GuestLate);
  if (!channel) return;
  const DWORD start = GetTickCount();
  context.ExpectEqual("first ping", CallPing(channel.Handle(), TestUnit), WaitTimeout);
  const DWORD lateBy = GUEST_LATE_ANSWER_MS + 300;
  const DWORD elapsed = GetTickCount() - start;
  if (elapsed < lateBy) Sleep(lateBy - elapsed);
  const DWORD second = GetTickCount();
  context.ExpectEqual("second ping", CallPing(channel.Handle(), TestUnit), 0);
  const DWORD secondTook = GetTickCount() - second;
  context.Expect(secondTook < PingLimitLowMs,
                 "second ping took " + std::to_string(secondTook) + " ms: it did not find the late pong waiting");
  ExpectNoStackFaults(context);
}

void PingAnsweredByEmptyRead(CaseContext& context) {
  TestChannel channel(context, GuestEmptyReads);
  if (!channel) return;
  context.ExpectEqual("ping", CallPing(channel.Handle(), TestUnit), InvalidData);
  ExpectNoStackFaults(context);
}

}  // namespace

const std::vector<TestCase>& DeviceCases() {
  static const std::vector<TestCase> cases = {
      {"missing", "DeviceMissing", DeviceMissing},
      {"driver", "AttachRefused", AttachRefused},
      {"driver", "PingAnswered", PingAnswered},
      {"driver", "KillSent", KillSent},
      {"driver", "PingTimesOut", PingTimesOut},
      {"driver", "LateAnswerReachesNextPing", LateAnswerReachesNextPing},
      {"driver", "PingAnsweredByEmptyRead", PingAnsweredByEmptyRead},
  };
  return cases;
}
