#include "HandOff.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::runner {

bool OpenEventFd(UniqueFd& fd, std::string& error) {
  fd.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd.Valid()) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  return true;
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

void ListenerGate::DescriptorFreed() {
  if (paused.exchange(false)) {
    SignalEventFd(freed.Get());
  }
}

void WorkerInbox::Push(HandedLink link) {
  links_.fetch_add(1);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    pending_.push_back(std::move(link));
  }
  SignalEventFd(wake_.Get());
}

std::vector<HandedLink> WorkerInbox::TakeAll() {
  DrainEventFd(wake_.Get());
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<HandedLink> taken;
  taken.swap(pending_);
  return taken;
}

}  // namespace qv::runner
