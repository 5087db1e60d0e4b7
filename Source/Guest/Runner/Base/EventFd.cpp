#include "Base/EventFd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qv::runner {

int OpenEventFd(UniqueFd& fd) {
  fd.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  return fd.Valid() ? 0 : -errno;
}

void SignalEventFd(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void DrainEventFd(int fd) {
  std::uint64_t count = 0;
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace qv::runner
