// put: the local file read once, on the producer's thread, and sent as
// full data requests; the guest checks size and hash before it renames.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "DataProducer.h"
#include "Operations.h"
#include "TransferWire.h"
#include "Transfers.h"
#include "UniqueFd.h"

namespace qv::host {
namespace {

constexpr std::int32_t StdinMode = 0644;
constexpr std::uint64_t Unknown = UINT64_MAX;

std::string Octal(std::int32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode) & 07777u);
  return text;
}

// The local source, open, with the mode it is put with and its size
// (Unknown where it is no regular file).
struct Source {
  UniqueFd owned;  // invalid for standard input
  int fd = -1;
  std::int32_t mode = -1;
  std::uint64_t total = Unknown;
};

Result OpenSource(const std::string& local, std::int32_t mode, Source& source) {
  const bool fromStdin = local == "-";
  if (!fromStdin) {
    source.owned.Reset(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.owned.Valid()) {
      return LocalFailed(errno, local);
    }
  }
  source.fd = fromStdin ? STDIN_FILENO : source.owned.Get();
  struct stat info {};
  if (::fstat(source.fd, &info) != 0) {
    return LocalFailed(errno, local);
  }
  if (S_ISDIR(info.st_mode)) {
    return LocalFailed(EISDIR, local);
  }
  const bool regular = S_ISREG(info.st_mode);
  source.mode = mode;
  if (source.mode < 0) {
    source.mode = fromStdin || !regular ? StdinMode : static_cast<std::int32_t>(info.st_mode & 07777);
  }
  source.total = regular ? static_cast<std::uint64_t>(info.st_size) : Unknown;
  return Succeeded();
}

// Every request the producer fills, sent in order, progress told about as
// often as the source is read (not at every request); `sent` counts the
// bytes. The caller aborts the transfer when this fails.
Result SendAll(DataProducer& producer, DataSender& sender, const std::string& local, const std::string& subject,
               std::uint64_t total, const Progress& progress, std::uint64_t& sent) {
  std::string escaped;
  std::uint64_t told = 0;
  for (;;) {
    std::size_t bytes = 0;
    const int next = producer.Next(escaped, bytes);
    if (next < 0) {
      return LocalFailed(-next, local);
    }
    if (next > 0) {
      Result step = sender.SendEscaped(escaped);
      if (!step.Ok()) {
        return step;
      }
      sent += bytes;
    }
    if ((next == 0 && sent != told) || sent - told >= DataProducer::ReadBytes) {
      told = sent;
      if (!progress.Tell(sent, total)) {
        return Failed(QV_FAILED_CANCELLED, "put to " + subject + " stopped");
      }
    }
    if (next == 0) {
      return Succeeded();
    }
  }
}

}  // namespace

Result PutFile(void* channel, std::uint32_t unit, const std::string& local, const std::string& remote,
               std::int32_t mode, const Progress& progress) {
  if (mode > 07777) {
    return Failed(QV_FAILED_USAGE, "mode " + Octal(mode) + " has more than permission bits");
  }
  Source source;
  Result opened = OpenSource(local, mode, source);
  if (!opened.Ok()) {
    return opened;
  }
  const std::string subject = "remote " + Printable(remote);
  const std::uint32_t id = NextTransferId();
  Result begun =
      Step(channel, unit, {std::string(transfer::OpOpen), std::to_string(id), remote, Octal(source.mode)}, subject);
  if (!begun.Ok()) {
    return begun;
  }
  DataSender sender(channel, unit, id, subject);
  DataProducer producer(source.fd, sender.Room());
  if (const int started = producer.Start(); started < 0) {
    AbortTransfer(channel, unit, id);
    return LocalFailed(-started, local, "cannot start reading");
  }
  std::uint64_t sent = 0;
  Result data = SendAll(producer, sender, local, subject, source.total, progress, sent);
  if (!data.Ok()) {
    AbortTransfer(channel, unit, id);
    return data;
  }
  return Step(channel, unit, {std::string(transfer::OpCommit), std::to_string(id), std::to_string(sent), producer.FinishHex()},
              subject);
}

}  // namespace qv::host
