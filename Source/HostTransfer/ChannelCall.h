// One request through the library's CommandRun, its output texts handed to
// a receiver. The library's callback takes no context, and calls it only
// on the calling thread, during the call: a thread-local pointer routes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::host {

class TextReceiver {
 public:
  virtual void OnText(const char* text, std::size_t length) = 0;

 protected:
  ~TextReceiver() = default;
};

// The library's status; the exit code stored on success.
std::uint32_t CallRunner(void* channel, std::uint32_t unit, const std::vector<std::string>& argv,
                         TextReceiver& receiver, std::uint32_t& exitCode);

}  // namespace qv::host
