// A put's bytes hashed and written off the link's loop: the loop decodes
// each data step into the batch being filled and answers at once; a full
// batch goes to a thread of the transfer's own, which hashes and writes it
// while the loop fills the other. So each step's round trip costs the loop
// only its read, decode and answer. Two batches, no more: the loop waits
// for the thread only when it has filled one while the thread is still on
// the other, so a transfer holds at most 2 * BatchBytes.
//
// A write that fails is kept and told at the transfer's next step; what
// follows is neither hashed nor written. A transfer that never fills a
// batch starts no thread: Finish hashes and writes it on the loop. The
// thread takes no lock but the writer's own and never allocates, so a
// child that the loop forks meanwhile needs nothing the thread may hold.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "Sha256.h"

namespace qv::runner {

class BatchWriter {
 public:
  // One batch: writes this large cost ext4 about as little system time
  // per byte as 1 MiB ones (64 KiB ones four times as much), and the two
  // keep a transfer's memory at 1 MiB.
  static constexpr std::size_t BatchBytes = std::size_t{512} * 1024;

  // Writes to `fd` and hashes into `hash`, both the caller's and kept
  // until Finish or the writer's end.
  BatchWriter(int fd, transfer::Sha256& hash) : fd_(fd), hash_(hash) {}
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Room for `count` more bytes (at most BatchBytes) at `space`: the batch
  // being filled, else the other once the full one is handed over. 0, or
  // the -errno of a write that failed.
  int Reserve(std::size_t count, std::uint8_t*& space);
  // `count` bytes were put at the space Reserve gave.
  void Grow(std::size_t count) { filled_ += count; }
  // 0, or the -errno of a write that failed, without waiting.
  int Failure() const { return failure_.load(std::memory_order_acquire); }
  // Everything taken hashed and written, once the thread is done: 0, or
  // -errno. The writer takes no more.
  int Finish();

 private:
  // Hashes and writes one batch: 0, or -errno.
  int WriteBatch(const std::uint8_t* bytes, std::size_t count);
  // Hands the filled batch to the thread (started on the first), after
  // the one before it is done: 0, or -errno.
  int Hand();
  // Waits until the thread holds no batch (caller holds the lock).
  void AwaitIdle(std::unique_lock<std::mutex>& lock);
  void Work();

  int fd_;
  transfer::Sha256& hash_;
  std::unique_ptr<std::uint8_t[]> batches_[2];
  int filling_ = 0;  // which batch the loop fills
  std::size_t filled_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::uint8_t* handed_ = nullptr;  // the thread's batch, until written
  std::size_t handedBytes_ = 0;
  bool ending_ = false;
  std::atomic<int> failure_{0};
  std::thread thread_;
};

}  // namespace qv::runner
