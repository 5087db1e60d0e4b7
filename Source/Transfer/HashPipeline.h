// SHA-256 of a stream on a thread of its own, so that a transfer's one
// pass over its bytes (read, escape, send; or receive, unescape, write)
// does not also wait for the hash: the producer fills a buffer, hands it
// over and fills the next, at most its shape's depth ahead. A pipeline may
// also have a consumer, which takes every buffer in order on a third
// thread (a get writes its file there, the guest's sender escapes and
// sends), so that the producer's thread does nothing but fill buffers. A
// buffer is filled again only once both are done with it. Small streams
// that never fill a buffer are hashed and consumed on the caller's thread,
// with no thread, and so is every stream where no thread can be had.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Sha256.h"

namespace qv::transfer {

// How a pipeline's buffers are cut: each the unit of one read or write.
struct PipelineShape {
  std::size_t bufferBytes;
  std::size_t depth;
};

// For a stream read from a file: small buffers, so that the bytes are
// still in the caches when the hash reads them and when the next read
// fills them again (the runner's helper, reading 1 GiB into three of
// 512 KiB, spent 1 s of system time in the reads; into eight of 64 KiB,
// 0.4 s).
inline constexpr PipelineShape ReadShape{std::size_t{64} * 1024, 8};
// For a stream written to a file: larger writes (1 GiB written 64 KiB a
// time took ext4 2 s of system time here, 256 KiB a time 1 s), four of
// them, 1 MiB in all: a buffer's pages are resident once touched, so a
// 1 MiB file touches all of them and a larger one peaks no higher.
inline constexpr PipelineShape WriteShape{std::size_t{256} * 1024, 4};

// Takes one buffer's bytes: 0, or -errno, after which it is called no more.
using PipelineConsumer = std::function<int(const std::uint8_t* bytes, std::size_t count)>;

class HashPipeline {
 public:
  explicit HashPipeline(PipelineShape shape, PipelineConsumer consumer = {});
  ~HashPipeline();
  HashPipeline(const HashPipeline&) = delete;
  HashPipeline& operator=(const HashPipeline&) = delete;

  // A buffer of the shape's bytes, filled from its start (never zeroed
  // first), and how many of the pipeline's stages still hold it.
  struct Block {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    int holders = 0;
  };

  // The buffer being filled: what it holds, and the room left after it.
  const std::uint8_t* Data() const { return current_->bytes.get(); }
  std::size_t Size() const { return current_->size; }
  std::uint8_t* Space() { return current_->bytes.get() + current_->size; }
  std::size_t Room() const { return bufferBytes_ - current_->size; }
  std::size_t BufferBytes() const { return bufferBytes_; }
  // `count` more bytes were put at Space().
  void Grow(std::size_t count) { current_->size += count; }
  // Hands the buffer's bytes to the hash (and the consumer) and gives an
  // empty one.
  void Submit();
  // Hands over what the buffer holds and waits until the hash and the
  // consumer have taken everything.
  void Drain();
  // The consumer's failure (a -errno), 0 while it has taken every buffer.
  int ConsumerError() const { return consumerError_.load(std::memory_order_acquire); }
  // The hash of everything submitted and of what the buffer holds now.
  std::string FinishHex();

 private:
  enum class Stage { Hash, Consume };
  void Work(Stage stage);
  void Take(Stage stage, const Block& block);
  bool StartWorkers();
  // Hashes and consumes the buffer on the caller's thread, and empties it.
  void TakeHere();

  std::size_t bufferBytes_;
  PipelineConsumer consumer_;
  std::vector<Block> buffers_;
  Block* current_;
  std::deque<Block*> toHash_;     // in order
  std::deque<Block*> toConsume_;  // in order
  std::deque<Block*> free_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ending_ = false;
  bool threaded_ = false;  // the workers run
  bool alone_ = false;     // they could not be started: all is done here
  std::atomic<int> consumerError_{0};
  Sha256 hash_;
  std::thread hasher_;
  std::thread consumerThread_;
};

}  // namespace qv::transfer
