#include "DescriptorPassing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::link {

namespace {

// Room for more descriptors than a peer should send, so that extras arrive
// (and are closed) instead of cutting the message's control data short.
constexpr int ReceiveRoom = MostPassedDescriptors + 1;

}  // namespace

ssize_t SendWithDescriptors(int socket, const void* bytes, std::size_t length, const int* fds, int count,
                            int flags) {
  if (count < 0 || count > MostPassedDescriptors) {
    errno = EINVAL;
    return -1;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MostPassedDescriptors)] = {};
  iovec part{const_cast<void*>(bytes), length};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (count > 0) {
    const std::size_t size = sizeof(int) * static_cast<std::size_t>(count);
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(size);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(header), fds, size);
  }
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(socket, &message, flags | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

ssize_t ReceiveWithDescriptors(int socket, void* bytes, std::size_t length, int flags, int* fds, int capacity,
                               int& fdCount) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * ReceiveRoom)] = {};
  iovec part{bytes, length};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  fdCount = 0;
  ssize_t got = 0;
  do {
    got = ::recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    return got;  // the kernel passes descriptors only with bytes
  }
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      if (fdCount < capacity) {
        fds[fdCount++] = fd;
      } else {
        ::close(fd);
      }
    }
  }
  return got;
}

ssize_t ReceiveWithDescriptor(int socket, void* bytes, std::size_t length, int flags, UniqueFd& passed) {
  int fd = -1;
  int count = 0;
  const ssize_t got = ReceiveWithDescriptors(socket, bytes, length, flags, &fd, 1, count);
  if (count == 1) {
    if (passed.Valid()) {
      ::close(fd);
    } else {
      passed.Reset(fd);
    }
  }
  return got;
}

}  // namespace qv::link
