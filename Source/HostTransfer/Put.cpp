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

}  // namespace

Result PutFile(void* channel, std::uint32_t unit, const std::string& local, const std::string& remote,
               std::int32_t mode, const Progress& progress) {
  if (mode > 07777) {
    return Failed(QV_FAILED_USAGE, "mode " + Octal(mode) + " has more than permission bits");
  }
  const bool fromStdin = local == "-";
  UniqueFd owned;
  if (!fromStdin) {
    owned.Reset(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (!owned.Valid()) {
      return LocalFailed(errno, local);
    }
  }
  const int fd = fromStdin ? STDIN_FILENO : owned.Get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return LocalFailed(errno, local);
  }
  if (S_ISDIR(info.st_mode)) {
    return LocalFailed(EISDIR, local);
  }
  const bool regular = S_ISREG(info.st_mode);
  if (mode < 0) {
    mode = fromStdin || !regular ? StdinMode : static_cast<std::int32_t>(info.st_mode & 07777);
  }
  const std::uint64_t total = regular ? static_cast<std::uint64_t>(info.st_size) : Unknown;
  const std::string subject = "remote " + Printable(remote);
  const std::uint32_t id = NextTransferId();
  Result opened = Step(channel, unit, {std::string(transfer::OpOpen), std::to_string(id), remote, Octal(mode)}, subject);
  if (!opened.Ok()) {
    return opened;
  }
  DataSender sender(channel, unit, id, subject);
  DataProducer producer(fd, sender.Room());
  const int started = producer.Start();
  if (started < 0) {
    AbortTransfer(channel, unit, id);
    return LocalFailed(-started, local, "cannot start reading");
  }
  std::string escaped;
  std::uint64_t sent = 0;
  std::uint64_t told = 0;
  for (;;) {
    std::size_t bytes = 0;
    const int next = producer.Next(escaped, bytes);
    if (next < 0) {
      AbortTransfer(channel, unit, id);
      return LocalFailed(-next, local);
    }
    if (next > 0) {
      Result step = sender.SendEscaped(escaped);
      if (!step.Ok()) {
        AbortTransfer(channel, unit, id);
        return step;
      }
      sent += bytes;
    }
    // About as often as the source is read, not at every request.
    if ((next == 0 && sent != told) || sent - told >= DataProducer::ReadBytes) {
      told = sent;
      if (!progress.Tell(sent, total)) {
        AbortTransfer(channel, unit, id);
        return Failed(QV_FAILED_CANCELLED, "put to " + subject + " stopped");
      }
    }
    if (next == 0) {
      break;
    }
  }
  return Step(channel, unit, {std::string(transfer::OpCommit), std::to_string(id), std::to_string(sent), producer.FinishHex()},
              subject);
}

}  // namespace qv::host
