#include "Base/Diagnostics.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

namespace qv::runner {
namespace {

using Clock = std::chrono::steady_clock;

// Kinds of line remembered for folding; an old kind is forgotten first.
constexpr std::size_t FoldKinds = 16;
// What a fold summary quotes of the line it counts.
constexpr std::size_t QuoteBytes = 72;

struct FoldKind {
  std::string key;    // the format and text, without the id
  std::string quote;  // the first line written, shortened
  Clock::time_point since;
  unsigned long long folded = 0;
};

class StandardError {
 public:
  void Emit(const char* format, unsigned long long id, const std::string& text);
  void Flush(std::chrono::milliseconds patience);

 private:
  void OpenOnce();
  void Append(const std::string& line);
  void Drain();
  void WriteSummary(FoldKind& kind);
  // The count written, or -errno.
  ssize_t WriteSome(const char* bytes, std::size_t count);

  std::mutex mutex_;
  bool opened_ = false;
  int fd_ = STDERR_FILENO;
  bool socket_ = false;
  std::string pending_;
  unsigned long long dropped_ = 0;
  std::vector<FoldKind> kinds_;
};

StandardError& Sink() {
  static StandardError sink;  // lives to the end: workers may log at exit
  return sink;
}

void StandardError::OpenOnce() {
  if (opened_) {
    return;
  }
  opened_ = true;
  struct stat info {};
  if (::fstat(STDERR_FILENO, &info) != 0) {
    return;
  }
  if (S_ISSOCK(info.st_mode)) {
    socket_ = true;  // send takes MSG_DONTWAIT per call
    return;
  }
  if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    // A fresh open of the same pipe or terminal, so that O_NONBLOCK stays
    // ours and does not surprise the shell or supervisor sharing fd 2.
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      fd_ = fd;
    }
  }
  // A regular file never makes a writer wait; it is written as it is.
}

ssize_t StandardError::WriteSome(const char* bytes, std::size_t count) {
  ssize_t wrote = 0;
  if (socket_) {
    wrote = ::send(STDERR_FILENO, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
  } else {
    if (fd_ == STDERR_FILENO) {
      // No private descriptor: write only what poll says fits right now.
      pollfd ready{fd_, POLLOUT, 0};
      if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) {
        return -EAGAIN;
      }
      count = std::min<std::size_t>(count, PIPE_BUF);
    }
    wrote = ::write(fd_, bytes, count);
  }
  return wrote < 0 ? -errno : wrote;
}

void StandardError::Drain() {
  std::size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t wrote = WriteSome(pending_.data() + done, pending_.size() - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote == -EINTR) {
      continue;
    }
    if (wrote < 0 && wrote != -EAGAIN && wrote != -EWOULDBLOCK) {
      // Nobody can read it; do not keep it. (Standard error is where a
      // failure would be told, so this one goes untold.)
      done = pending_.size();
    }
    break;
  }
  pending_.erase(0, done);
}

void StandardError::Append(const std::string& line) {
  if (dropped_ > 0 && pending_.size() + line.size() + 80 <= DiagnosticBufferBytes) {
    pending_ += "qv-guest-runner: " + Thousands(dropped_) + " lines dropped: standard error is not being read\n";
    dropped_ = 0;
  }
  if (pending_.size() + line.size() > DiagnosticBufferBytes) {
    ++dropped_;
    return;
  }
  pending_ += line;
}

void StandardError::WriteSummary(FoldKind& kind) {
  if (kind.folded == 0) {
    return;
  }
  Append("qv-guest-runner: ... and " + Thousands(kind.folded) + " more like it (" + kind.quote + ")\n");
  kind.folded = 0;
}

void StandardError::Emit(const char* format, unsigned long long id, const std::string& text) {
  char head[512];
  std::snprintf(head, sizeof head, format, id, text.c_str());
  std::string line = head;
  if (line.empty() || line.back() != '\n') {
    line += '\n';  // cut by the head's size
  }
  std::string key = std::string(format) + '\0' + text;
  const Clock::time_point now = Clock::now();

  std::lock_guard<std::mutex> hold(mutex_);
  OpenOnce();
  auto kind = std::find_if(kinds_.begin(), kinds_.end(), [&](const FoldKind& k) { return k.key == key; });
  if (kind != kinds_.end() && now - kind->since < FoldWindow) {
    ++kind->folded;
    Drain();
    return;
  }
  if (kind == kinds_.end()) {
    if (kinds_.size() == FoldKinds) {
      auto oldest = std::min_element(kinds_.begin(), kinds_.end(),
                                     [](const FoldKind& a, const FoldKind& b) { return a.since < b.since; });
      WriteSummary(*oldest);
      kinds_.erase(oldest);
    }
    kinds_.push_back(FoldKind{std::move(key), {}, now, 0});
    kind = kinds_.end() - 1;
  } else {
    WriteSummary(*kind);
  }
  kind->since = now;
  kind->quote = line.substr(0, std::min(line.size() - 1, QuoteBytes));
  Append(line);
  Drain();
}

void StandardError::Flush(std::chrono::milliseconds patience) {
  std::lock_guard<std::mutex> hold(mutex_);
  OpenOnce();
  for (FoldKind& kind : kinds_) {
    WriteSummary(kind);
  }
  const Clock::time_point until = Clock::now() + patience;
  for (;;) {
    Drain();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (pending_.empty() || left <= 0) {
      return;
    }
    pollfd ready{socket_ ? STDERR_FILENO : fd_, POLLOUT, 0};
    ::poll(&ready, 1, static_cast<int>(left));
  }
}

}  // namespace

void Diagnose(const char* format, unsigned long long id, const std::string& text) { Sink().Emit(format, id, text); }

void DiagnoseRunner(const std::string& text) {
  // The id is not part of the text, so this kind folds on the text alone.
  Sink().Emit("qv-guest-runner: %.0llu%s\n", 0, text);
}

void FlushDiagnostics(std::chrono::milliseconds patience) { Sink().Flush(patience); }

std::string Thousands(unsigned long long value) {
  std::string digits = std::to_string(value);
  for (std::size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, ",");
  }
  return digits;
}

}  // namespace qv::runner
