#include "Base/Pidfd.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qv::runner {
namespace {

// waitid's id type for a pidfd, which glibc's idtype_t names only from 2.36
// (the kernel has it from 5.4).
constexpr int WaitByPidfd = 3;

}  // namespace

int OpenPidfd(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0U);
  return fd >= 0 ? static_cast<int>(fd) : -errno;
}

int ReapByPidfd(int pidfd) {
  siginfo_t info{};
  // __WNOTHREAD: only the calling thread's own child, as every loop reaps
  // only what it started.
  while (::waitid(static_cast<idtype_t>(WaitByPidfd), static_cast<id_t>(pidfd), &info, WEXITED | __WNOTHREAD) < 0) {
    if (errno != EINTR) {
      return -errno;
    }
  }
  return 0;
}

}  // namespace qv::runner
