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
  const std::string subject = "remote " + Printable(remote);
  FileReceiver receiver(channel, unit, toStdout ? STDOUT_FILENO : file.Fd(), progress);
  std::uint32_t exitCode = 0;
  const std::uint32_t status = CallRunner(channel, unit, {std::string(transfer::OpGet), remote}, receiver, exitCode);
  if (status != 0) {
    return LinkFailed(status, "get of " + subject);
  }
  Result result = receiver.Judge(exitCode, subject, local);
  if (!result.Ok() || toStdout) {
    return result;
  }
  const int error = file.Place(receiver.Mode());
  return error == 0 ? result : LocalFailed(error, local, "cannot place");
}

}  // namespace qv::host
