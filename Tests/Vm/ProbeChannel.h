// A host program's view of one VM target through the library's four exports
// and the platform's CloseHandle, for the VM checks and measurements.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvvm {

// One attached channel, closed on destruction.
class Channel {
 public:
  Channel() = default;
  explicit Channel(void* handle) : handle_(handle) {}
  Channel(Channel&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Channel& operator=(Channel&& other) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  void* Get() const { return handle_; }
  bool Valid() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

// CommandAttach; on failure an invalid channel and the last error in *error.
Channel Attach(std::uint32_t target, std::uint32_t unit, std::uint32_t* error);

struct RunResult {
  std::uint32_t status = 0;
  std::uint32_t exitCode = 0;
  std::string output;        // kept only when asked for
  std::uint64_t bytes = 0;   // every output byte, kept or not
  std::uint64_t texts = 0;   // callbacks
};

// CommandRun of words; each text is counted, kept when keepOutput, and
// passed to onText (with context) on the run's thread.
RunResult Run(void* channel, std::uint32_t unit, const std::vector<std::string>& words, bool keepOutput = true,
              void (*onText)(const char*, void*) = nullptr, void* context = nullptr);

// Prints why and exits with 1.
[[noreturn]] void Fail(const std::string& why);

double Now();

}  // namespace qvvm
