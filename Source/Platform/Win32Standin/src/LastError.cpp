// The per-thread last-error value.
#include "StandinInternal.h"

namespace {
thread_local DWORD lastError = 0;
}

STANDIN_API DWORD WINAPI GetLastError() { return lastError; }

STANDIN_API void WINAPI SetLastError(DWORD error) { lastError = error; }
