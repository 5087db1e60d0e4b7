/*
 * Brings up a guest runner and blocks in the constructor until an attach succeeds, so code holding
 * a GuestEndpoint can call AttachOrDie without retrying. The folder setting is process-wide, so
 * constructing a second endpoint repoints it for later attaches.
 */
#include "ours/GuestEndpoint.h"

#include <unistd.h>

#include <cstdlib>

#include <Win32Standin/Win32Standin.h>

#include "common/Clock.h"
#include "exports/VMCommand.h"

namespace qvbench {
namespace {

constexpr const char* HypervisorDirVariable = "QV_HYPERVISOR_DIR";
constexpr double RunnerStartSeconds = 10.0;
// The device's answers while the runner is not yet listening: no socket
// file, or nobody accepting on it.
constexpr DWORD NoSocketYet = 2;
constexpr DWORD NotReadyYet = 21;

}  // namespace

Channel::~Channel() {
  // A moved-from Channel holds null, so each handle is closed once, by its last owner.
  if (handle_ != nullptr) {
    CloseHandle(handle_);
  }
}

Channel AttachOrDie(std::uint32_t target, std::uint32_t unit) {
  void* handle = CommandAttach(target, unit);
  if (handle == nullptr) {
    Die("CommandAttach(" + std::to_string(target) + ", " + std::to_string(unit) + ") failed with " +
        std::to_string(GetLastError()));
  }
  return Channel(handle);
}

GuestEndpoint::GuestEndpoint(const std::string& runnerPath, std::uint32_t target)
    : dir_("qv-bench-guest"), target_(target) {
  if (access(runnerPath.c_str(), X_OK) != 0) {
    DieErrno("no guest runner at " + runnerPath);
  }
  setenv(HypervisorDirVariable, dir_.Path().c_str(), 1);
  SpawnRequest request;
  // The socket is named after the target: target 7 listens on <dir>/7.sock.
  request.argv = {runnerPath, "--listen", dir_.Path() + "/" + std::to_string(target) + ".sock"};
  runner_ = Child(request);
  // Ready once an attach goes through; until the runner listens the device
  // answers 2 or 21.
  const double deadline = Now() + RunnerStartSeconds;
  for (;;) {
    void* probe = CommandAttach(target, 0);
    if (probe != nullptr) {
      CloseHandle(probe);
      return;
    }
    // Read before any other call can overwrite the attach's error.
    const DWORD error = GetLastError();
    // Any other error, an exited runner or the passed deadline ends the wait; otherwise it retries
    // after 2 ms.
    if ((error != NoSocketYet && error != NotReadyYet) || runner_.Exited() || Now() > deadline) {
      Die("the private guest runner did not accept an attach (last error " + std::to_string(error) + ")");
    }
    usleep(2000);
  }
}

// Runs before the members are destroyed, so the runner is stopped while dir_ still exists.
GuestEndpoint::~GuestEndpoint() { runner_.Stop(); }

bool HypervisorDirSet() {
  const char* dir = std::getenv(HypervisorDirVariable);
  // An empty value counts as unset.
  return dir != nullptr && *dir != '\0';
}

}  // namespace qvbench
