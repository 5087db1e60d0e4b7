#include "TransferProgress.h"

#include <unistd.h>

#include <cstdio>

namespace vmcommand {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds Delay{1000};
constexpr std::chrono::milliseconds Redraw{200};

}  // namespace

std::string HumanBytes(double bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

TransferProgress::TransferProgress(std::string what, bool quiet)
    : what_(std::move(what)), enabled_(!quiet && ::isatty(STDERR_FILENO) == 1), start_(Clock::now()), last_(start_) {}

TransferProgress::~TransferProgress() {
  if (drawn_) {
    std::fputs("\r\033[K", stderr);
  }
}

int TransferProgress::Tell(void* context, std::uint64_t done, std::uint64_t total) {
  auto* self = static_cast<TransferProgress*>(context);
  if (self->enabled_) {
    self->Draw(done, total);
  }
  return 0;
}

void TransferProgress::Notice(void* context, const char* line) {
  auto* self = static_cast<TransferProgress*>(context);
  if (self->drawn_) {
    std::fputs("\r\033[K", stderr);
    self->drawn_ = false;
  }
  std::fprintf(stderr, "vmcommand: %s\n", line);
  std::fflush(stderr);
}

void TransferProgress::Draw(std::uint64_t done, std::uint64_t total) {
  const Clock::time_point now = Clock::now();
  if (now - start_ < Delay || (drawn_ && now - last_ < Redraw)) {
    return;
  }
  last_ = now;
  drawn_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::string line = what_ + "  " + HumanBytes(static_cast<double>(done));
  if (total != UINT64_MAX) {
    line += " of " + HumanBytes(static_cast<double>(total));
  }
  line += "  " + HumanBytes(rate) + "/s";
  if (total != UINT64_MAX && rate > 0 && total >= done) {
    const auto left = static_cast<long long>(static_cast<double>(total - done) / rate);
    char eta[32];
    std::snprintf(eta, sizeof eta, "  %lld:%02lld left", left / 60, left % 60);
    line += eta;
  }
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
}

}  // namespace vmcommand
