#include "Serving/WorkerLoops.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "Base/DescriptorLimit.h"
#include "Base/Diagnostics.h"
#include "Base/EventFd.h"

namespace qv::runner {
namespace {

// The share of the descriptor limit one worker loop may stand for.
constexpr std::size_t DescriptorsPerWorker = 64;

}  // namespace

int WorkerLoops::Start(unsigned count) {
  // Each loop holds descriptors; leave nearly all of them to links.
  count = static_cast<unsigned>(DescriptorLimitShare(DescriptorsPerWorker, count));
  const int stop = OpenEventFd(shared_.stop);
  if (stop < 0) {
    DiagnoseRunner(std::string("eventfd: ") + std::strerror(-stop));
    return stop;
  }
  for (unsigned i = 0; i < count; ++i) {
    auto loop = std::make_unique<LinkLoop>(shared_);
    const int opened = loop->OpenAsWorker();
    if (opened < 0) {
      DiagnoseRunner(std::string("cannot open a worker loop: ") + std::strerror(-opened));
      return opened;
    }
    LinkLoop* raw = loop.get();
    Worker worker;
    try {
      worker.thread = std::thread([raw] { raw->Serve(nullptr); });
    } catch (const std::system_error& failure) {
      DiagnoseRunner(std::string("cannot start a thread: ") + failure.what());
      return failure.code().value() > 0 ? -failure.code().value() : -EAGAIN;
    }
    worker.loop = std::move(loop);
    workers_.push_back(std::move(worker));
  }
  return 0;
}

void WorkerLoops::Stop() {
  if (workers_.empty()) {
    return;
  }
  SignalEventFd(shared_.stop.Get());
  for (Worker& worker : workers_) {
    worker.thread.join();
  }
  workers_.clear();
}

void WorkerLoops::HandOff(HandedLink link) {
  Worker* target = &workers_[next_ % workers_.size()];
  std::size_t fewest = target->loop->Inbox().Links();
  for (std::size_t k = 1; k < workers_.size(); ++k) {
    Worker& worker = workers_[(next_ + k) % workers_.size()];
    const std::size_t links = worker.loop->Inbox().Links();
    if (links < fewest) {
      target = &worker;
      fewest = links;
    }
  }
  next_ = (next_ + 1) % workers_.size();
  target->loop->Inbox().Push(std::move(link));
}

}  // namespace qv::runner
