// Fault injection and the counts of what is open.
#include "StandinInternal.h"

namespace standin {

std::atomic<DWORD> openFiles{0};
std::atomic<DWORD> openEvents{0};
std::atomic<DWORD> pendingRequests{0};

namespace {

struct Fault {
  bool armed = false;
  DWORD skip = 0;
  DWORD error = 0;
};

struct FaultTable {
  std::mutex mutex;
  Fault faults[StandinCallCount];
};

FaultTable& Faults() {
  static FaultTable* table = new FaultTable;
  return *table;
}

std::atomic<int> armedFaults{0};  // keeps the unfaulted path free of locks
std::atomic<DWORD> callsMade[StandinCallCount];

}  // namespace

bool InjectedFault(StandinCall call, DWORD* error) {
  callsMade[call].fetch_add(1, std::memory_order_relaxed);
  if (armedFaults.load(std::memory_order_acquire) == 0) {
    return false;
  }
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  Fault& fault = table.faults[call];
  if (!fault.armed) {
    return false;
  }
  if (fault.skip > 0) {
    --fault.skip;
    return false;
  }
  fault.armed = false;
  armedFaults.fetch_sub(1);
  *error = fault.error;
  return true;
}

}  // namespace standin

using namespace standin;

STANDIN_API void StandinFailCall(StandinCall call, DWORD skip, DWORD error) {
  if (call >= StandinCallCount) {
    return;
  }
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  Fault& fault = table.faults[call];
  if (!fault.armed) {
    armedFaults.fetch_add(1);
  }
  fault = Fault{true, skip, error};
}

STANDIN_API void StandinClearFaults() {
  FaultTable& table = Faults();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (Fault& fault : table.faults) {
    fault = Fault{};
  }
  armedFaults.store(0);
}

STANDIN_API DWORD StandinCallsMade(StandinCall call) {
  return call < StandinCallCount ? callsMade[call].load() : 0;
}

STANDIN_API DWORD StandinOpenFileCount() { return openFiles.load(); }
STANDIN_API DWORD StandinOpenEventCount() { return openEvents.load(); }
STANDIN_API DWORD StandinPendingRequestCount() { return pendingRequests.load(); }
