// Walks every platform call and every allocation of each export: each is made
// to fail in turn, and the export must report that failure as its own status,
// keep what it already delivered, and leave nothing open or allocated.
#include <functional>

#include "ChannelFixture.h"
#include "protocol/ChannelMessage.h"

namespace {

constexpr DWORD Injected = 1117;  // ERROR_IO_DEVICE: a value no path produces by itself
constexpr std::uint32_t Untouched = 0xC0FFEE;

struct Scenario {
  const char* name;
  bool pendingIo;  // writes and reads complete later instead of at once
  // Runs one export against a fresh device; returns its status.
  std::function<std::uint32_t(ScriptedDevice&, void* handle)> run;
  bool attaches = false;  // the scenario is the attach itself
};

const char* const Argv[] = {"printf", "ab"};

std::uint32_t RunScenario(ScriptedDevice& device, void* handle, bool pending) {
  const Completion reads = pending ? Later(2) : AtOnce();
  device.Reply(GuestOutput("a"), reads);
  device.Reply(GuestOutput("b"), reads);
  device.Reply(GuestExit(4), reads);
  std::uint32_t exitCode = Untouched;
  const std::uint32_t status = CommandRun(handle, 7, 2, Argv, CollectText, 0, &exitCode);
  const std::vector<std::string> all = {"a", "b"};
  const std::vector<std::string>& got = DeliveredTexts();
  EXPECT_TRUE(got.size() <= all.size() && std::equal(got.begin(), got.end(), all.begin()))
      << "output delivered out of order or twice";
  EXPECT_EQ(exitCode, status == 0 ? 4u : Untouched) << "the exit code is written only on success";
  if (status == 0) {
    EXPECT_EQ(got, all);
  }
  return status;
}

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> scenarios;
  for (bool pending : {false, true}) {
    scenarios.push_back({pending ? "attach" : "attach", pending,
                         [](ScriptedDevice&, void*) {
                           void* handle = CommandAttach(5, 7);
                           if (handle == nullptr) {
                             return GetLastError();
                           }
                           CloseHandle(handle);
                           return DWORD{0};
                         },
                         true});
    scenarios.push_back({pending ? "ping, pending I/O" : "ping", pending, [pending](ScriptedDevice& d, void* h) {
                           d.Reply(GuestPong(), pending ? Later(2) : AtOnce());
                           return CommandPing(h, 7);
                         }});
    scenarios.push_back({pending ? "kill, pending I/O" : "kill", pending,
                         [](ScriptedDevice&, void* h) { return CommandKill(h, 7); }});
    scenarios.push_back({pending ? "run, pending I/O" : "run", pending,
                         [pending](ScriptedDevice& d, void* h) { return RunScenario(d, h, pending); }});
  }
  return scenarios;
}

// What an export reports when `call` fails: the failure itself, except for a
// failed wait on the ping's answer, after which the completion is still
// collected and judged.
std::uint32_t ExpectedStatus(StandinCall call, const Scenario& scenario) {
  if (call == StandinCallWaitForSingleObject && std::string(scenario.name).rfind("ping", 0) == 0) {
    return 0;
  }
  return Injected;
}

using FaultWalk = ChannelTest;

TEST_F(FaultWalk, EveryPlatformCallFailingInTurn) {
  const StandinCall calls[] = {StandinCallCreateFile,          StandinCallDeviceIoControl, StandinCallCreateEvent,
                               StandinCallWriteFile,           StandinCallReadFile,        StandinCallWaitForSingleObject,
                               StandinCallGetOverlappedResult};
  int faultsHit = 0;
  for (const Scenario& scenario : Scenarios()) {
    for (StandinCall call : calls) {
      for (DWORD skip = 0;; ++skip) {
        ResetDevice();
        if (scenario.pendingIo) {
          device->SetWrites(Later(2));
        }
        DeliveredTexts().clear();
        void* handle = scenario.attaches ? nullptr : CommandAttach(5, 7);
        ASSERT_TRUE(scenario.attaches || handle != nullptr);
        const DWORD before = StandinCallsMade(call);
        StandinFailCall(call, skip, Injected);
        const std::uint32_t status = scenario.run(*device, handle);
        const bool hit = StandinCallsMade(call) - before > skip;
        StandinClearFaults();
        if (handle != nullptr) {
          CloseHandle(handle);
        }
        const std::string where = std::string(scenario.name) + ", call " + std::to_string(call) + ", skip " +
                                  std::to_string(skip);
        leftOpen.Check(where);
        EXPECT_EQ(testheap::LiveBlocks(), 0u) << where;
        if (!hit) {
          EXPECT_EQ(status, 0u) << where << ": the call was not reached, so nothing failed";
          break;
        }
        ++faultsHit;
        EXPECT_EQ(status, ExpectedStatus(call, scenario)) << where;
      }
    }
  }
  EXPECT_GT(faultsHit, 0);
}

TEST_F(FaultWalk, EveryAllocationFailingInTurn) {
  for (const Scenario& scenario : Scenarios()) {
    for (std::size_t allowance = 0;; ++allowance) {
      ResetDevice();
      DeliveredTexts().clear();
      void* handle = scenario.attaches ? nullptr : CommandAttach(5, 7);
      testheap::Reset();
      testheap::FailAfter(allowance);
      const std::uint32_t status = scenario.run(*device, handle);
      const std::size_t made = testheap::Allocations();
      testheap::Reset();
      if (handle != nullptr) {
        CloseHandle(handle);
      }
      const std::string where = std::string(scenario.name) + ", allowance " + std::to_string(allowance);
      leftOpen.Check(where);
      EXPECT_EQ(testheap::LiveBlocks(), 0u) << where;
      if (made == allowance && status == 0) {
        break;  // every allocation the export makes succeeded
      }
      EXPECT_EQ(status, qv::ERROR_OUTOFMEMORY) << where;
      ASSERT_LT(allowance, 16u) << scenario.name << " never succeeded";
    }
  }
}

}  // namespace
