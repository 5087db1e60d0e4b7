#include "ConsoleWatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "UniqueFd.h"

namespace qvvm {

namespace {

// A console line longer than this is not one of init's and is let go
// unread, so a guest that prints without newlines cannot grow the relay.
constexpr std::size_t LongestLine = 4096;

// The port index after the marker, if the digits make one below `ports`.
bool PortAfter(const std::string& line, std::size_t at, std::size_t ports, std::size_t& port) {
  std::size_t value = 0;
  std::size_t digits = 0;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9' && digits < 9) {
    value = value * 10 + static_cast<std::size_t>(line[at] - '0');
    ++at;
    ++digits;
  }
  port = value;
  return digits > 0 && value < ports;
}

}  // namespace

void ConsoleWatch::Scan() {
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = pending_.find('\n', begin);
    if (end == std::string::npos) {
      break;
    }
    const std::string line = pending_.substr(begin, end - begin);
    const std::size_t at = line.find(RunnerStartedLine);
    std::size_t port = 0;
    if (at != std::string::npos && PortAfter(line, at + std::strlen(RunnerStartedLine), starts_.size(), port)) {
      ++starts_[port];
    }
    begin = end + 1;
  }
  pending_.erase(0, begin);
  if (pending_.size() > LongestLine) {
    pending_.clear();
  }
}

const std::vector<std::uint64_t>& ConsoleWatch::Starts() {
  qv::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid() || ::lseek(fd.Get(), static_cast<off_t>(offset_), SEEK_SET) < 0) {
    return starts_;
  }
  char chunk[4096];
  ssize_t got = 0;
  while ((got = ::read(fd.Get(), chunk, sizeof chunk)) > 0) {
    offset_ += static_cast<std::uint64_t>(got);
    pending_.append(chunk, static_cast<std::size_t>(got));
    Scan();
  }
  return starts_;
}

}  // namespace qvvm
