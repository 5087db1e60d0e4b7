#include "LinkFrames.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "PassedDescriptor.h"
#include "protocol/WireFormat.h"

sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return address;
}

std::string TargetSocket(const std::string& dir, std::uint32_t target) {
  return dir + "/" + std::to_string(target) + ".sock";
}

Bytes Framed(const Bytes& payload) {
  Bytes frame(LengthWordBytes + payload.size());
  qv::StoreWord(frame.data(), 0, static_cast<std::uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), frame.begin() + LengthWordBytes);
  return frame;
}

std::optional<Bytes> ReadFrame(int fd) {
  std::uint8_t header[LengthWordBytes];
  if (::recv(fd, header, sizeof header, MSG_WAITALL) != static_cast<ssize_t>(sizeof header)) {
    return std::nullopt;
  }
  Bytes frame(qv::LoadWord(header, 0));
  if (!frame.empty() &&
      ::recv(fd, frame.data(), frame.size(), MSG_WAITALL) != static_cast<ssize_t>(frame.size())) {
    return std::nullopt;
  }
  return frame;
}

bool WriteFrameWithDescriptor(int fd, const Bytes& frame, int passed) {
  const Bytes bytes = Framed(frame);
  return SendWithDescriptor(fd, bytes.data(), bytes.size(), passed) == static_cast<ssize_t>(bytes.size());
}

bool WriteAll(int fd, const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteFrame(int fd, const Bytes& frame, std::uint32_t declared) {
  Bytes all = Framed(frame);
  qv::StoreWord(all.data(), 0, declared);
  return WriteAll(fd, all);
}

bool WriteFrame(int fd, const Bytes& frame) { return WriteAll(fd, Framed(frame)); }

Bytes Answer(std::uint32_t status) {
  Bytes answer(4);
  qv::StoreWord(answer.data(), 0, status);
  return answer;
}
