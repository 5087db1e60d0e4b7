#include "Links/DeviceStreams.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::runner {
namespace {

std::string Reason(const std::string& what, int error) { return what + ": " + std::strerror(error); }

}  // namespace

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

}  // namespace qv::runner
