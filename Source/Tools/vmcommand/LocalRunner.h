// A private qv-guest-runner for one call: it listens in a fresh private
// directory (PrivateDir.h) that this process's platform then attaches through,
// and is stopped (with the directory removed) when the call is over.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vmcommand {

class LocalRunner {
 public:
  // Starts the runner found next to this executable, waits until it
  // listens, and points QV_HYPERVISOR_DIR at its directory. Null with the
  // reason in error when it cannot.
  static std::unique_ptr<LocalRunner> Start(std::uint32_t target, std::string& error);
  ~LocalRunner();
  LocalRunner(const LocalRunner&) = delete;
  LocalRunner& operator=(const LocalRunner&) = delete;

  // Stops the runner and removes the directory; safe to call twice and
  // from a second thread.
  void Stop();
  const std::string& Directory() const { return dir_; }

 private:
  LocalRunner() = default;
  std::mutex mutex_;
  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// The directory holding this process's executable.
std::string ExecutableDirectory();

}  // namespace vmcommand
