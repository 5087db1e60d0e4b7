// A put's bytes made ready ahead of the round trips that send them: a
// thread of the producer's own reads the source, hashes what it read and
// escapes it into data requests, at most Depth of them ahead, so that each
// step's round trip costs the caller only the send and the answer (perf of
// a put: the reads, the escaping and the hand-offs to a hash thread were a
// fifth of the host's part of each step). Requests are filled whole across
// reads; one goes out short only where the source would make the thread
// wait (a pipe, a terminal), so what was read is never held back for more.
// Memory: one read buffer and Depth requests, whatever the source's size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Sha256.h"
#include "UniqueFd.h"

namespace qv::host {

class DataProducer {
 public:
  static constexpr std::size_t Depth = 16;
  // One read: small enough that its bytes are still in the caches when
  // they are hashed and escaped.
  static constexpr std::size_t ReadBytes = std::size_t{64} * 1024;

  // Reads `fd` (the caller's, open until the producer is gone) into
  // requests of at most `room` escaped bytes (at least 2: one escape).
  DataProducer(int fd, std::size_t room);
  ~DataProducer();
  DataProducer(const DataProducer&) = delete;
  DataProducer& operator=(const DataProducer&) = delete;

  // Starts the thread: 0, or -errno.
  int Start();
  // The next request: its escaped bytes swapped into `escaped` (whose old
  // contents the producer reuses) and the source bytes they hold in
  // `bytes`. 1; 0 at the source's end; or the -errno of a read that failed.
  int Next(std::string& escaped, std::size_t& bytes);
  // The hash of every byte read, once Next gave 0.
  std::string FinishHex() { return hash_.FinishHex(); }

 private:
  struct Request {
    std::string escaped;
    std::size_t bytes = 0;
  };

  void Work();
  // Escapes `count` read bytes into requests; false when stopped.
  bool Escape(const std::uint8_t* bytes, std::size_t count, Request*& filling);
  // The request to fill next, once one is free; null when stopped.
  Request* TakeFree();
  // The request TakeFree gave is ready.
  void Publish();
  // The source's end (0) or its failure (-errno), after what was read.
  void End(int result, Request* filling);
  // Whether the source has input now (`wait`: once it has, or stopped).
  bool Readable(bool wait);

  int fd_;
  std::size_t room_;
  bool waits_ = false;  // a source that may make a read wait
  std::unique_ptr<std::uint8_t[]> buffer_;
  transfer::Sha256 hash_;  // the thread's until the end is told
  UniqueFd stop_;          // an eventfd: wakes the thread from a wait for input

  std::mutex mutex_;
  std::condition_variable changed_;
  Request requests_[Depth];
  std::size_t first_ = 0;  // the next request Next gives
  std::size_t ready_ = 0;  // requests published, not yet given
  bool ended_ = false;
  int result_ = 0;
  bool stopping_ = false;
  bool callerWaits_ = false;
  bool threadWaits_ = false;
  std::thread thread_;
};

}  // namespace qv::host
