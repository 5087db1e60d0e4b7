#include "HashPipeline.h"

#include <system_error>

namespace qv::transfer {

HashPipeline::HashPipeline(PipelineShape shape, PipelineConsumer consumer)
    : bufferBytes_(shape.bufferBytes), consumer_(std::move(consumer)), buffers_(shape.depth) {
  for (Block& buffer : buffers_) {
    buffer.bytes = std::unique_ptr<std::uint8_t[]>(new std::uint8_t[bufferBytes_]);
    free_.push_back(&buffer);
  }
  current_ = free_.front();
  free_.pop_front();
}

HashPipeline::~HashPipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (hasher_.joinable()) {
    hasher_.join();
  }
  if (consumerThread_.joinable()) {
    consumerThread_.join();
  }
}

// After a failure the consumer is called no more: what follows a failed
// write must not land as if nothing were missing before it.
void HashPipeline::Take(Stage stage, const Block& block) {
  if (stage == Stage::Hash) {
    hash_.Update(block.bytes.get(), block.size);
    return;
  }
  if (ConsumerError() == 0) {
    const int result = consumer_(block.bytes.get(), block.size);
    if (result < 0) {
      consumerError_.store(result, std::memory_order_release);
    }
  }
}

void HashPipeline::Work(Stage stage) {
  std::deque<Block*>& queue = stage == Stage::Hash ? toHash_ : toConsume_;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this, &queue] { return ending_ || !queue.empty(); });
    if (queue.empty()) {
      return;
    }
    Block* buffer = queue.front();
    lock.unlock();
    Take(stage, *buffer);
    lock.lock();
    queue.pop_front();
    if (--buffer->holders == 0) {
      buffer->size = 0;
      free_.push_back(buffer);
    }
    changed_.notify_all();
  }
}

// False when a thread cannot be had (a run's process limit, the user's):
// then none is used, and every buffer is taken on the caller's thread.
bool HashPipeline::StartWorkers() {
  try {
    hasher_ = std::thread([this] { Work(Stage::Hash); });
    if (consumer_) {
      consumerThread_ = std::thread([this] { Work(Stage::Consume); });
    }
    return true;
  } catch (const std::system_error&) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    if (hasher_.joinable()) {
      hasher_.join();
    }
    return false;
  }
}

void HashPipeline::TakeHere() {
  Take(Stage::Hash, *current_);
  if (consumer_) {
    Take(Stage::Consume, *current_);
  }
  current_->size = 0;
}

void HashPipeline::Submit() {
  if (current_->size == 0) {
    return;
  }
  if (!threaded_ && !alone_) {
    threaded_ = StartWorkers();
    alone_ = !threaded_;
  }
  if (alone_) {
    TakeHere();
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  current_->holders = consumer_ ? 2 : 1;
  toHash_.push_back(current_);
  if (consumer_) {
    toConsume_.push_back(current_);
  }
  changed_.notify_all();
  changed_.wait(lock, [this] { return !free_.empty(); });
  current_ = free_.front();
  free_.pop_front();
}

void HashPipeline::Drain() {
  if (!threaded_) {
    // Never a full buffer, or no threads: all of it is here.
    TakeHere();
    return;
  }
  Submit();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return toHash_.empty() && toConsume_.empty(); });
}

std::string HashPipeline::FinishHex() {
  Drain();
  return hash_.FinishHex();
}

}  // namespace qv::transfer
