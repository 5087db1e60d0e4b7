#include "StreamBuffers.h"

#include <sys/socket.h>

#include <cerrno>

namespace qvvm {

namespace {

constexpr std::size_t ReadChunk = std::size_t{64} * 1024;

}  // namespace

void ReadAvailable(int fd, Bytes& into, bool& closed) {
  std::uint8_t chunk[ReadChunk];
  while (into.size() < HighWater) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      into.insert(into.end(), chunk, chunk + got);
      if (static_cast<std::size_t>(got) < sizeof chunk) {
        // All there was: the next poll tells of more, or of the end, so
        // an answer costs no second receive that only says EAGAIN.
        return;
      }
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      closed = true;
    }
    return;
  }
}

bool Flush(int fd, Bytes& out) {
  std::size_t done = 0;
  bool ok = true;
  while (done < out.size()) {
    const ssize_t sent = ::send(fd, out.data() + done, out.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      ok = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      break;
    }
  }
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(done));
  return ok;
}

}  // namespace qvvm
