#include "Endpoints.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HypervisorDir.h"
#include "UnixListener.h"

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
  return link::ListenAtPath(path, mode, SOCK_NONBLOCK | SOCK_CLOEXEC, error);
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
