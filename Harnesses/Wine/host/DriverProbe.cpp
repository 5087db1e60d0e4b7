#include "DriverProbe.h"

#include <windows.h>

namespace {

// Opened once and kept for the program's life: the platform closes device
// handles asynchronously, so a probe handle closed after each question could
// still be counted by the next one.
HANDLE g_probe = INVALID_HANDLE_VALUE;

}  // namespace

bool ReadDriverCounts(DriverCounts* counts, std::string* error) {
  if (g_probe == INVALID_HANDLE_VALUE) {
    g_probe = CreateFileA(GUEST_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_probe == INVALID_HANDLE_VALUE) {
      *error = "cannot open the driver's device, error " + std::to_string(GetLastError());
      return false;
    }
  }
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(g_probe, GUEST_IOCTL_COUNTS, nullptr, 0, counts, sizeof *counts, &returned, nullptr);
  const DWORD lastError = GetLastError();
  if (!ok || returned != sizeof *counts) {
    *error = "the driver's counts request failed, error " + std::to_string(lastError);
    return false;
  }
  return true;
}

std::uint32_t AwaitOpenHandles(std::uint32_t expected, unsigned milliseconds) {
  const DWORD start = GetTickCount();
  for (;;) {
    DriverCounts counts{};
    std::string error;
    if (!ReadDriverCounts(&counts, &error)) return UINT32_MAX;
    if (counts.openHandles == expected || GetTickCount() - start >= milliseconds) return counts.openHandles;
    Sleep(10);
  }
}
