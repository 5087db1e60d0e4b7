// The three things the C interface offers, in C++: put, get and a run with
// options. Each returns how it ended; none throws past itself but for
// std::bad_alloc, which the interface turns into a failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Result.h"
#include "qv/VMTransfer.h"

namespace qv::host {

struct Progress {
  QvProgress callback = nullptr;
  void* context = nullptr;
  // False: the caller asked to stop.
  bool Tell(std::uint64_t done, std::uint64_t total) const {
    return callback == nullptr || callback(context, done, total) == 0;
  }
};

Result PutFile(void* channel, std::uint32_t unit, const std::string& local, const std::string& remote,
               std::int32_t mode, const Progress& progress);

Result GetFile(void* channel, std::uint32_t unit, const std::string& remote, const std::string& local,
               const Progress& progress);

struct OutputTarget {
  QvOutputSink sink = nullptr;
  void* context = nullptr;
  void Give(int stream, const char* bytes, std::size_t count) const {
    if (sink != nullptr && count > 0) {
      sink(context, stream, bytes, count);
    }
  }
};

Result RunCommand(void* channel, std::uint32_t unit, const std::vector<std::string>& argv,
                  const QvRunOptions* options, const OutputTarget& output, std::uint32_t& exitCode);

}  // namespace qv::host
