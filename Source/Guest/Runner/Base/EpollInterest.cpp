#include "Base/EpollInterest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "Base/Diagnostics.h"

namespace qv::runner {
namespace {

// A change epoll refused: the watcher it was for waits for nothing, so it
// is told. (The descriptor, not the token, names it: a line folds by text.)
void TellRefused(const char* step, int fd, int error) {
  Diagnose("qv-guest-runner: epoll_ctl on descriptor %llu: %s\n", static_cast<unsigned long long>(fd),
           std::string(step) + " refused: " + std::strerror(error));
}

}  // namespace

int EpollSet::Open() {
  epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  return epoll_.Valid() ? 0 : -errno;
}

int EpollSet::CanWatch(int fd) {
  epoll_event probe{};
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &probe) != 0) {
    return -errno;
  }
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr) != 0) {
    TellRefused("DEL", fd, errno);
  }
  return 0;
}

int EpollSet::Wait(epoll_event* events, int capacity, int timeoutMilliseconds) {
  for (EpollInterest* interest : changed_) {
    interest->queued_ = false;
    interest->Apply(epoll_.Get());
  }
  changed_.clear();
  return ::epoll_wait(epoll_.Get(), events, capacity, timeoutMilliseconds);
}

void EpollSet::Queue(EpollInterest& interest) {
  if (!interest.queued_) {
    interest.queued_ = true;
    changed_.push_back(&interest);
  }
}

void EpollSet::Unqueue(EpollInterest& interest) {
  if (interest.queued_) {
    interest.queued_ = false;
    changed_.erase(std::remove(changed_.begin(), changed_.end(), &interest), changed_.end());
  }
}

void EpollInterest::Init(EpollSet& set, int fd, std::uint64_t token) {
  Close();
  set_ = &set;
  fd_ = fd;
  token_ = token;
}

void EpollInterest::Want(std::uint32_t events) {
  wanted_ = events;
  if (set_ != nullptr && (registered_ ? applied_ != wanted_ : wanted_ != 0)) {
    set_->Queue(*this);
  }
}

void EpollInterest::Close() {
  if (set_ == nullptr) {
    return;
  }
  set_->Unqueue(*this);
  if (registered_ && ::epoll_ctl(set_->epoll_.Get(), EPOLL_CTL_DEL, fd_, nullptr) != 0) {
    TellRefused("DEL", fd_, errno);
  }
  set_ = nullptr;
  fd_ = -1;
  wanted_ = 0;
  applied_ = 0;
  registered_ = false;
}

void EpollInterest::Apply(int epoll) {
  if (wanted_ == 0) {
    if (registered_ && ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd_, nullptr) != 0) {
      TellRefused("DEL", fd_, errno);
    }
    registered_ = false;
    applied_ = 0;
    return;
  }
  if (registered_ && applied_ == wanted_) {
    return;
  }
  epoll_event event{};
  event.events = wanted_;
  event.data.u64 = token_;
  if (::epoll_ctl(epoll, registered_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd_, &event) != 0) {
    TellRefused(registered_ ? "MOD" : "ADD", fd_, errno);
    return;
  }
  registered_ = true;
  applied_ = wanted_;
}

}  // namespace qv::runner
