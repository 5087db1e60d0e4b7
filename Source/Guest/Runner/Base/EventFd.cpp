#include "Base/EventFd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "Base/Diagnostics.h"

namespace qv::runner {
namespace {

void ReportFailure(const char* step, int fd, int error) {
  if (error != EAGAIN) {
    Diagnose("qv-guest-runner: eventfd %llu: %s\n", static_cast<unsigned long long>(fd),
             std::string(step) + ": " + std::strerror(error));
  }
}

}  // namespace

int OpenEventFd(UniqueFd& fd) {
  fd.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  return fd.Valid() ? 0 : -errno;
}

void SignalEventFd(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0) {
    if (errno != EINTR) {
      ReportFailure("write", fd, errno);
      return;
    }
  }
}

void DrainEventFd(int fd) {
  std::uint64_t count = 0;
  while (::read(fd, &count, sizeof count) < 0) {
    if (errno != EINTR) {
      ReportFailure("read", fd, errno);
      return;
    }
  }
}

}  // namespace qv::runner
