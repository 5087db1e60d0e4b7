#include "Operations/BatchWriter.h"

#include <cerrno>
#include <system_error>

#include "Base/Diagnostics.h"
#include "Operations/OperationHelpers.h"

namespace qv::runner {

BatchWriter::~BatchWriter() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    // A batch being written is finished first: its buffer is ours.
    thread_.join();
  }
}

int BatchWriter::WriteBatch(const std::uint8_t* bytes, std::size_t count) {
  hash_.Update(bytes, count);
  return WriteAll(fd_, bytes, count);
}

int BatchWriter::Reserve(std::size_t count, std::uint8_t*& space) {
  const int failed = Failure();
  if (failed < 0) {
    return failed;
  }
  if (!batches_[filling_]) {
    batches_[filling_].reset(new std::uint8_t[BatchBytes]);
  }
  if (BatchBytes - filled_ < count) {
    const int handed = Hand();
    if (handed < 0) {
      return handed;
    }
  }
  space = batches_[filling_].get() + filled_;
  return 0;
}

int BatchWriter::Hand() {
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Work(); });
    } catch (const std::system_error& failure) {
      // No thread to be had: this batch is written here, as one would
      // have been before the writer had threads.
      DiagnoseRunner(std::string("a put's writer thread cannot start: ") + failure.what());
      const int wrote = WriteBatch(batches_[filling_].get(), filled_);
      filled_ = 0;
      if (wrote < 0) {
        failure_.store(wrote, std::memory_order_release);
      }
      return wrote;
    }
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    AwaitIdle(lock);
    const int failed = Failure();
    if (failed < 0) {
      return failed;
    }
    handed_ = batches_[filling_].get();
    handedBytes_ = filled_;
  }
  changed_.notify_all();
  filling_ = 1 - filling_;
  filled_ = 0;
  if (!batches_[filling_]) {
    batches_[filling_].reset(new std::uint8_t[BatchBytes]);
  }
  return 0;
}

void BatchWriter::AwaitIdle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return handed_ == nullptr; });
}

int BatchWriter::Finish() {
  if (thread_.joinable()) {
    std::unique_lock<std::mutex> lock(mutex_);
    AwaitIdle(lock);
  }
  const int failed = Failure();
  if (failed < 0 || filled_ == 0) {
    return failed;
  }
  // The rest is less than a batch: written here rather than handed over
  // and waited for.
  const int wrote = WriteBatch(batches_[filling_].get(), filled_);
  filled_ = 0;
  if (wrote < 0) {
    failure_.store(wrote, std::memory_order_release);
  }
  return wrote;
}

void BatchWriter::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return handed_ != nullptr || ending_; });
    if (ending_) {
      return;
    }
    const std::uint8_t* bytes = handed_;
    const std::size_t count = handedBytes_;
    lock.unlock();
    const int wrote = WriteBatch(bytes, count);
    if (wrote < 0) {
      failure_.store(wrote, std::memory_order_release);
    }
    lock.lock();
    handed_ = nullptr;
    changed_.notify_all();
  }
}

}  // namespace qv::runner
