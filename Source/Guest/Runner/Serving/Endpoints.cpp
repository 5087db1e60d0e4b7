#include "Serving/Endpoints.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Base/Diagnostics.h"
#include "UnixListener.h"

namespace qv::runner {

int CreateListener(const std::string& path, unsigned mode, UniqueFd& listener) {
  std::string error;
  listener = link::ListenAsEndpoint(path, mode, error);
  if (!listener.Valid()) {
    DiagnoseRunner(error);
    return -EADDRNOTAVAIL;
  }
  return 0;
}

ListenerPath::ListenerPath(std::string path) : path_(std::move(path)) {
  struct stat info;
  if (::lstat(path_.c_str(), &info) == 0) {
    device_ = info.st_dev;
    inode_ = info.st_ino;
  }
}

ListenerPath::~ListenerPath() {
  struct stat info;
  if (!path_.empty() && ::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ &&
      info.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

}  // namespace qv::runner
