// A transfer's progress line on standard error: bytes, rate and time left,
// redrawn in place, from about a second into the transfer on; none when
// standard error is no terminal or with --quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vmcommand {

class TransferProgress {
 public:
  TransferProgress(std::string what, bool quiet);
  ~TransferProgress();
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

  // The QvProgress callback; context is the object.
  static int Tell(void* context, std::uint64_t done, std::uint64_t total);
  // The QvNotice callback: the line printed on its own, the progress line
  // drawn again later.
  static void Notice(void* context, const char* line);

 private:
  void Draw(std::uint64_t done, std::uint64_t total);

  std::string what_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

// "12.3 MiB": bytes in the largest unit that keeps a number under 1024.
std::string HumanBytes(double bytes);

}  // namespace vmcommand
