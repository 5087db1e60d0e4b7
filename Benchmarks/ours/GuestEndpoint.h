// A private guest for our benchmarks: a real qv-guest-runner serving
// <dir>/<target>.sock in a scratch folder, with this process's hypervisor
// folder (QV_HYPERVISOR_DIR) pointed there, so the platform's hypervisor
// device links every attached handle to that runner. Child processes of
// this one inherit the setting and reach the same runner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/Process.h"

namespace qvbench {

// One attached channel, closed with the platform's CloseHandle.
class Channel {
 public:
  explicit Channel(void* handle) : handle_(handle) {}
  Channel(Channel&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  Channel& operator=(Channel&&) = delete;
  ~Channel();
  void* Get() const { return handle_; }

 private:
  void* handle_;
};

// CommandAttach to target for unit; exits with the status if it fails.
Channel AttachOrDie(std::uint32_t target, std::uint32_t unit);

class GuestEndpoint {
 public:
  GuestEndpoint(const std::string& runnerPath, std::uint32_t target);
  GuestEndpoint(const GuestEndpoint&) = delete;
  GuestEndpoint& operator=(const GuestEndpoint&) = delete;
  ~GuestEndpoint();

  std::uint32_t Target() const { return target_; }
  pid_t RunnerPid() const { return runner_.Pid(); }

 private:
  TempDir dir_;
  std::uint32_t target_;
  Child runner_;
};

// Whether this process's hypervisor folder is already set (a child of a
// benchmark that started the runner).
bool HypervisorDirSet();

}  // namespace qvbench
