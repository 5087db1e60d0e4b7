#include "Links/DeviceStreams.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Base/Diagnostics.h"

namespace qv::runner {
namespace {

// Says which step failed on which descriptor; the caller tells the rest.
int Failed(const char* step, int fd) {
  const int error = errno;
  Diagnose("qv-guest-runner: descriptor %llu: %s\n", static_cast<unsigned long long>(fd),
           std::string(step) + ": " + std::strerror(error));
  return -error;
}

}  // namespace

int OpenDevice(const std::string& path, UniqueFd& device) {
  device.Reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!device.Valid()) {
    return -errno;  // the caller names the path
  }
  if (const int result = PrepareStream(device.Get()); result < 0) {
    device.Reset();
    return result;
  }
  return 0;
}

int PrepareStream(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Failed("fcntl", fd);
  }
  termios mode;
  if (::isatty(fd) && ::tcgetattr(fd, &mode) == 0) {
    ::cfmakeraw(&mode);
    if (::tcsetattr(fd, TCSANOW, &mode) != 0) {
      return Failed("tcsetattr", fd);
    }
  }
  return 0;
}

}  // namespace qv::runner
