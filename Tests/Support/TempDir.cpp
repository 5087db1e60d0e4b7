#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

TempDir::TempDir() {
  char pattern[] = "/tmp/qv-test-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = made;
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

HypervisorDir::HypervisorDir() { ::setenv("QV_HYPERVISOR_DIR", dir_.Path().c_str(), 1); }

HypervisorDir::~HypervisorDir() { ::unsetenv("QV_HYPERVISOR_DIR"); }
