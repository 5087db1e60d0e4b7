// get: the guest's helper streams the file's record, its bytes and their
// hash; every claim is checked as it comes (data only after the record, no
// more than announced, the hash last), the local file placed only whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "AtomicFile.h"
#include "ChannelCall.h"
#include "GetReceiver.h"
#include "TransferWire.h"
#include "Transfers.h"
#include "exports/VMCommand.h"

namespace qv::host {

Result ReceiveFile(void* channel, std::uint32_t unit, const std::string& remote, int fd, const std::string& local,
                   const Progress& progress, mode_t& mode) {
  const std::string subject = "remote " + Printable(remote);
  FileReceiver receiver(channel, unit, fd, progress);
  std::uint32_t exitCode = 0;
  const std::uint32_t status = CallRunner(channel, unit, {std::string(transfer::OpGet), remote}, receiver, exitCode);
  if (status != 0) {
    return LinkFailed(status, "get of " + subject);
  }
  mode = receiver.Mode();
  return receiver.Judge(exitCode, subject, local);
}

Result GetFile(void* channel, std::uint32_t unit, const std::string& remote, const std::string& local,
               const Progress& progress) {
  const bool toStdout = local == "-";
  transfer::AtomicFile file;
  if (!toStdout) {
    UniqueFd dir;
    std::string name;
    int error = transfer::OpenParent(local, dir, name);
    if (error == 0) {
      error = file.Open(std::move(dir), name);
    }
    if (error != 0) {
      return LocalFailed(error, local);
    }
  }
  mode_t mode = 0;
  Result result = ReceiveFile(channel, unit, remote, toStdout ? STDOUT_FILENO : file.Fd(), local, progress, mode);
  if (!result.Ok() || toStdout) {
    return result;
  }
  const int error = file.Place(mode);
  return error == 0 ? result : LocalFailed(error, local, "cannot place");
}

}  // namespace qv::host
