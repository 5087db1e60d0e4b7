#include "UnixListener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HypervisorDir.h"
#include "UnixAddress.h"

namespace qv::link {
namespace {

std::string Reason(const std::string& what, int error) { return what + ": " + std::strerror(error); }

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

UniqueFd ListenAtPath(const std::string& path, unsigned mode, int flags, std::string& error) {
  const std::string temporary = path + ".new" + std::to_string(::getpid());
  sockaddr_un address;
  socklen_t addressLength = 0;
  if (!MakeUnixAddress(temporary, address, addressLength)) {
    error = "socket path too long for a Unix socket: " + path;
    return {};
  }
  struct stat existing;
  if (::lstat(path.c_str(), &existing) == 0 && !S_ISSOCK(existing.st_mode)) {
    error = path + " exists and is not a socket";
    return {};
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | flags, 0));
  if (!listener.Valid()) {
    error = Reason("socket", errno);
    return {};
  }
  ::unlink(temporary.c_str());
  // Private from its first moment, then exactly `mode`.
  const mode_t saved = ::umask(0177);
  const int bound = ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), addressLength);
  const int bindError = errno;
  ::umask(saved);
  if (bound != 0) {
    error = Reason("bind " + temporary, bindError);
    return {};
  }
  if (::chmod(temporary.c_str(), static_cast<mode_t>(mode)) != 0 || ::listen(listener.Get(), SOMAXCONN) != 0 ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = Reason("listen on " + path, errno);
    ::unlink(temporary.c_str());
    return {};
  }
  return listener;
}

UniqueFd ListenAsEndpoint(const std::string& path, unsigned mode, std::string& error) {
  if (!CreateHypervisorDir(DirectoryOf(path), error)) {
    error = "refusing to serve " + path + ": " + error;
    return {};
  }
  return ListenAtPath(path, mode, SOCK_NONBLOCK | SOCK_CLOEXEC, error);
}

ListenerPath::ListenerPath(std::string path) : path_(std::move(path)) {
  struct stat info;
  if (::lstat(path_.c_str(), &info) == 0) {
    device_ = info.st_dev;
    inode_ = info.st_ino;
  }
}

void ListenerPath::RemoveIfOwn() {
  struct stat info;
  if (!path_.empty() && ::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ &&
      info.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  path_.clear();
}

}  // namespace qv::link
