#include "HashPipeline.h"

namespace qv::transfer {

HashPipeline::HashPipeline(PipelineShape shape) : bufferBytes_(shape.bufferBytes), buffers_(shape.depth) {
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
  if (worker_.joinable()) {
    worker_.join();
  }
}

void HashPipeline::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return ending_ || !queued_.empty(); });
    if (queued_.empty()) {
      return;
    }
    Block* buffer = queued_.front();
    lock.unlock();
    hash_.Update(buffer->bytes.get(), buffer->size);
    buffer->size = 0;
    lock.lock();
    queued_.pop_front();
    free_.push_back(buffer);
    changed_.notify_all();
  }
}

void HashPipeline::Submit() {
  if (current_->size == 0) {
    return;
  }
  if (!worker_.joinable()) {
    worker_ = std::thread([this] { Work(); });
  }
  std::unique_lock<std::mutex> lock(mutex_);
  queued_.push_back(current_);
  changed_.notify_all();
  changed_.wait(lock, [this] { return !free_.empty(); });
  current_ = free_.front();
  free_.pop_front();
}

std::string HashPipeline::FinishHex() {
  if (worker_.joinable()) {
    Submit();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queued_.empty(); });
  } else {
    hash_.Update(current_->bytes.get(), current_->size);
    current_->size = 0;
  }
  return hash_.FinishHex();
}

}  // namespace qv::transfer
