#include "Links/HandOff.h"

namespace qv::runner {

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
