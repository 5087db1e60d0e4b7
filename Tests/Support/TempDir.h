// A private scratch directory for tests (mode 0700, as mkdtemp makes it),
// removed with everything in it at the end; and the hypervisor directory
// that points this process's guest link at one.
#pragma once

#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A TempDir set as QV_HYPERVISOR_DIR for the process while it lives, so the
// platform's device looks for <dir>/<target>.sock there and nowhere shared.
class HypervisorDir {
 public:
  HypervisorDir();
  ~HypervisorDir();
  HypervisorDir(const HypervisorDir&) = delete;
  HypervisorDir& operator=(const HypervisorDir&) = delete;
  const std::string& path() const { return dir_.Path(); }

 private:
  TempDir dir_;
};
