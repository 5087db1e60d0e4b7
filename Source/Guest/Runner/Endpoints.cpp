#include "Endpoints.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HypervisorDir.h"
#include "UnixAddress.h"

namespace qv::runner {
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

UniqueFd CreateListener(const std::string& path, unsigned mode, std::string& error) {
  if (!link::CreateHypervisorDir(DirectoryOf(path), error)) {
    error = "refusing to serve " + path + ": " + error;
    return {};
  }
  const std::string temporary = path + ".new" + std::to_string(::getpid());
  sockaddr_un address;
  socklen_t addressLength = 0;
  if (!link::MakeUnixAddress(temporary, address, addressLength)) {
    error = "socket path too long for a Unix socket: " + path;
    return {};
  }
  struct stat existing;
  if (::lstat(path.c_str(), &existing) == 0 && !S_ISSOCK(existing.st_mode)) {
    error = path + " exists and is not a socket";
    return {};
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.Valid()) {
    error = Reason("socket", errno);
    return {};
  }
  ::unlink(temporary.c_str());
  // Private from its first moment (this runs before any thread starts, so
  // the process-wide umask is ours to borrow); then exactly `mode`.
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

UniqueFd OpenDevice(const std::string& path, std::string& error) {
  UniqueFd device(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!device.Valid()) {
    error = Reason("open " + path, errno);
    return {};
  }
  if (!PrepareStream(device.Get(), error)) {
    return {};
  }
  return device;
}

bool PrepareStream(int fd, std::string& error) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    error = Reason("fcntl", errno);
    return false;
  }
  termios mode;
  if (::isatty(fd) && ::tcgetattr(fd, &mode) == 0) {
    ::cfmakeraw(&mode);
    if (::tcsetattr(fd, TCSANOW, &mode) != 0) {
      error = Reason("tcsetattr", errno);
      return false;
    }
  }
  return true;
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
