// Platform errors from the device pass through unchanged: a write that
// fails at once, a write that pends and then fails, a read that fails. A
// failed send issues no read; a failed read leaves the output already
// delivered and the caller's exit code untouched.
#include <windows.h>

#include <string>
#include <vector>

#include "CaseRunner.h"
#include "DriverProbe.h"
#include "LibraryBinding.h"
#include "TestChannel.h"

namespace {

constexpr std::uint32_t Untouched = 0xDEADBEEF;

enum class Operation { Ping, Kill, Run };

const char* NameOf(Operation operation) {
  switch (operation) {
    case Operation::Ping:
      return "ping";
    case Operation::Kill:
      return "kill";
    case Operation::Run:
      return "run";
  }
  return "?";
}

void PlatformErrorsPassThrough(CaseContext& context) {
  struct Row {
    std::uint32_t guest;
    Operation operation;
    std::uint32_t readsIssued;
    std::vector<std::string> output;
  };
  const Row rows[] = {
      {GuestFailsWrites, Operation::Ping, 0, {}},
      {GuestFailsWrites, Operation::Kill, 0, {}},
      {GuestFailsWrites, Operation::Run, 0, {}},
      {GuestFailsPendedWrites, Operation::Ping, 0, {}},
      {GuestFailsPendedWrites, Operation::Kill, 0, {}},
      {GuestFailsPendedWrites, Operation::Run, 0, {}},
      {GuestFailsReads, Operation::Ping, 1, {}},
      {GuestFailsReads, Operation::Run, 2, {GUEST_BEFORE_TEXT}},
  };
  for (const Row& row : rows) {
    const std::string label = "guest " + std::to_string(row.guest) + " " + NameOf(row.operation) + ": ";
    TestChannel channel(context, row.guest);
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
    std::uint32_t status = 0;
    static const char* const argv[] = {"ls"};
    switch (row.operation) {
      case Operation::Ping:
        status = CallPing(channel.Handle(), TestUnit);
        break;
      case Operation::Kill:
        status = CallKill(channel.Handle(), TestUnit);
        break;
      case Operation::Run:
        status = CallRun(channel.Handle(), TestUnit, 1, argv, OutputLog::Collect, 0, &exitCode);
        break;
    }
    context.ExpectEqual(label + "status", status, GUEST_FAILED_IO_ERROR);
    context.ExpectEqual(label + "exit code", exitCode, Untouched);
    context.ExpectEqual(label + "output", log.Texts(), row.output);
    if (!ReadDriverCounts(&after, &error)) {
      context.Fail(error);
      return;
    }
    context.ExpectEqual(label + "reads issued", after.readsIssued - before.readsIssued, row.readsIssued);
  }
  ExpectNoStackFaults(context);
}

}  // namespace

const std::vector<TestCase>& IoFailureCases() {
  static const std::vector<TestCase> cases = {
      {"driver", "PlatformErrorsPassThrough", PlatformErrorsPassThrough},
  };
  return cases;
}
