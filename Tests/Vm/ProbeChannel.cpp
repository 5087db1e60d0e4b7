#include "ProbeChannel.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exports/VMCommand.h"
#include <Win32Standin/Win32Standin.h>

namespace qvvm {

namespace {

struct OutputSink {
  RunResult* result;
  bool keep;
  void (*onText)(const char* text, void* context);
  void* context;
};

// The callback has no context argument: each thread's run has its own sink.
thread_local OutputSink* currentSink = nullptr;

void QV_CALL Collect(const char* text) {
  OutputSink* sink = currentSink;
  if (sink == nullptr) {
    return;
  }
  const std::size_t length = std::strlen(text);
  sink->result->bytes += length;
  sink->result->texts += 1;
  if (sink->keep) {
    sink->result->output.append(text, length);
  }
  if (sink->onText != nullptr) {
    sink->onText(text, sink->context);
  }
}

}  // namespace

Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) {
      CloseHandle(handle_);
    }
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Channel::~Channel() {
  if (handle_ != nullptr) {
    CloseHandle(handle_);
  }
}

Channel Attach(std::uint32_t target, std::uint32_t unit, std::uint32_t* error) {
  void* handle = CommandAttach(target, unit);
  *error = handle == nullptr ? GetLastError() : 0;
  return Channel(handle);
}

RunResult Run(void* channel, std::uint32_t unit, const std::vector<std::string>& words, bool keepOutput,
              void (*onText)(const char*, void*), void* context) {
  std::vector<const char*> argv;
  argv.reserve(words.size());
  for (const auto& word : words) {
    argv.push_back(word.c_str());
  }
  RunResult result;
  OutputSink sink{&result, keepOutput, onText, context};
  currentSink = &sink;
  result.status = CommandRun(channel, unit, static_cast<std::int32_t>(argv.size()), argv.data(), Collect, 0,
                             &result.exitCode);
  currentSink = nullptr;
  return result;
}

void Fail(const std::string& why) {
  std::fprintf(stderr, "qv-vm-probe: %s\n", why.c_str());
  std::exit(1);
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace qvvm
