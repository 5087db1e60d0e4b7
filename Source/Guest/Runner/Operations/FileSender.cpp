#include "Operations/FileSender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "HashPipeline.h"
#include "Operations/EscapedOutput.h"
#include "Operations/OperationHelpers.h"
#include "Operations/OperationRecords.h"
#include "TransferWire.h"

namespace qv::runner {
namespace {

static_assert(transfer::ReadShape.bufferBytes <= EscapedOutput::DataBytes, "a read buffer fits one escaped send");

// The file's record: its size and mode, as the host checks them.
std::string FileRecord(const struct stat& info) {
  char header[64];
  std::snprintf(header, sizeof header, "%c %llu %o", transfer::RecordFile,
                static_cast<unsigned long long>(info.st_size), static_cast<unsigned>(info.st_mode & 07777));
  return Record(header);
}

}  // namespace

void SendFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ExitRefusing(transfer::FailPath, errno);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ExitRefusing(transfer::FailPath, errno);
  }
  if (S_ISDIR(info.st_mode)) {
    ExitRefusing(transfer::FailPath, EISDIR);
  }
  if (!S_ISREG(info.st_mode)) {
    ExitRefusing(transfer::FailPath, EINVAL, "not a regular file");
  }
  EscapedOutput out(STDOUT_FILENO);
  const std::string record = FileRecord(info);
  if (out.SendRaw(record.data(), record.size()) < 0) {
    ::_exit(1);
  }
  transfer::HashPipeline hash(transfer::ReadShape, [&out](const std::uint8_t* bytes, std::size_t count) {
    return out.SendEscaped(bytes, count);
  });
  // Exactly the size announced: a file that grows meanwhile is cut there.
  auto left = static_cast<std::uint64_t>(info.st_size);
  while (left > 0 && hash.ConsumerError() == 0) {
    const ssize_t got = ::read(fd, hash.Space(), left < hash.Room() ? static_cast<std::size_t>(left) : hash.Room());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 || got == 0) {
      // What was read before goes out first: the error record follows it.
      const int error = got < 0 ? errno : EIO;
      hash.Drain();
      if (got < 0) {
        ExitRefusing(transfer::FailPath, error);
      }
      ExitRefusing(transfer::FailIntegrity, error, "the file shrank while it was read");
    }
    hash.Grow(static_cast<std::size_t>(got));
    left -= static_cast<std::uint64_t>(got);
    if (hash.Room() == 0) {
      hash.Submit();
    }
  }
  const std::string hex = hash.FinishHex();
  if (hash.ConsumerError() != 0) {
    ::_exit(1);
  }
  const std::string trailer = Record(std::string(1, transfer::RecordHash) + " " + hex);
  ::_exit(out.SendRaw(trailer.data(), trailer.size()) == 0 ? 0 : 1);
}

}  // namespace qv::runner
