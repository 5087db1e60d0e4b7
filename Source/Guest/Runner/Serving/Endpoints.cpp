#include "Serving/Endpoints.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HypervisorDir.h"
#include "UnixListener.h"

namespace qv::runner {
namespace {

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

UniqueFd CreateListener(const std::string& path, unsigned mode, std::string& error) {
  if (!link::CreateHypervisorDir(DirectoryOf(path), error)) {
    error = "refusing to serve " + path + ": " + error;
    return {};
  }
  return link::ListenAtPath(path, mode, SOCK_NONBLOCK | SOCK_CLOEXEC, error);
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
