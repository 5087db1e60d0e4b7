// The three things the C interface offers, in C++: put, get and a run with
// options. Each returns how it ended; none throws past itself but for
// std::bad_alloc, which the interface turns into a failure.
#pragma once

#include <sys/types.h>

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

// A get's bytes written to `fd` and checked; `mode` the remote file's
// permission bits. `local` names the destination in messages.
Result ReceiveFile(void* channel, std::uint32_t unit, const std::string& remote, int fd, const std::string& local,
                   const Progress& progress, mode_t& mode);

// A line about an entry a tree copy skipped, already printable.
struct Notice {
  QvNotice callback = nullptr;
  void* context = nullptr;
  void Tell(const std::string& line) const {
    if (callback != nullptr) {
      callback(context, line.c_str());
    }
  }
};

// Directory trees: regular files with their modes, directories, symbolic
// links as links; anything else skipped with a notice.
Result PutTree(void* channel, std::uint32_t unit, const std::string& local, const std::string& remote,
               const Progress& progress, const Notice& notice);
Result GetTree(void* channel, std::uint32_t unit, const std::string& remote, const std::string& local,
               const Progress& progress, const Notice& notice);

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
