// Test seams of the stand-in: fault injection and counts of what is open.
//
// A fault makes one future call of a platform function fail with a chosen
// error, without reaching the driver: the call after `skip` further calls of
// that function from now, counted over all threads. Faults are one-shot.
#pragma once

#include "Win32Standin/Win32Standin.h"

enum StandinCall : DWORD {
  StandinCallCreateFile = 0,
  StandinCallDeviceIoControl,
  StandinCallWriteFile,
  StandinCallReadFile,
  StandinCallGetOverlappedResult,
  StandinCallCreateEvent,
  StandinCallWaitForSingleObject,
  StandinCallCancelIoEx,
  StandinCallCloseHandle,
  StandinCallCount
};

STANDIN_API void StandinFailCall(StandinCall call, DWORD skip, DWORD error);
STANDIN_API void StandinClearFaults();
// How many times each function has been called since the process started.
STANDIN_API DWORD StandinCallsMade(StandinCall call);

// What is open now: file handles, event handles, and requests kept pending by
// drivers (issued but not yet completed).
STANDIN_API DWORD StandinOpenFileCount();
STANDIN_API DWORD StandinOpenEventCount();
STANDIN_API DWORD StandinPendingRequestCount();
