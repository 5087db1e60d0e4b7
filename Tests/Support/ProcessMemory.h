// The process's peak resident memory, for tests that prove memory stays flat.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

// The address sanitizer's quarantine keeps freed blocks on purpose, so peak
// memory says nothing about the code under it.
#if defined(__SANITIZE_ADDRESS__)
#define QV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_UNDER_ASAN 1
#endif
#endif

// VmHWM of /proc/self/status, in KiB.
inline std::size_t PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stoul(line.substr(6));
    }
  }
  return 0;
}
