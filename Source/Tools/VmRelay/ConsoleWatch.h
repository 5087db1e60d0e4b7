// The guest's console log, read as it grows for the lines in which the
// guest's init says it started a port's runner. A runner that starts again
// lost its port's stream, which the host side cannot otherwise see: QEMU
// keeps the port's socket open across it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvvm {

// What the guest prints, followed by the port's index, each time it starts
// that port's runner (scripts/vm/guest/serve-ports).
inline constexpr const char* RunnerStartedLine = "qv-guest: runner serving port ";

class ConsoleWatch {
 public:
  ConsoleWatch(std::string path, std::size_t ports) : path_(std::move(path)), starts_(ports, 0) {}
  bool Enabled() const { return !path_.empty(); }
  // Reads what the log gained; returns each port's count of runner starts.
  const std::vector<std::uint64_t>& Starts();

 private:
  void Scan();

  std::string path_;
  std::uint64_t offset_ = 0;
  std::string pending_;  // the log's last, unfinished line
  std::vector<std::uint64_t> starts_;
};

}  // namespace qvvm
