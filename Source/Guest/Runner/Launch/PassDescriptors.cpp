#include "Launch/PassDescriptors.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::runner {

bool SendWithDescriptors(int socket, const void* bytes, std::size_t length, const int* fds, int count) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxPassedDescriptors)] = {};
  iovec part{const_cast<void*>(bytes), length};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * count);
  std::memcpy(CMSG_DATA(header), fds, sizeof(int) * count);
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(length);
}

ssize_t ReceiveWithDescriptors(int socket, void* bytes, std::size_t capacity, int* fds, int& fdCount) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxPassedDescriptors)];
  iovec part{bytes, capacity};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  fdCount = 0;
  if (got <= 0) {
    return got;
  }
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count && fdCount < MaxPassedDescriptors; ++i) {
      std::memcpy(&fds[fdCount++], CMSG_DATA(header) + i * sizeof(int), sizeof(int));
    }
  }
  return got;
}

void CloseAllBut(int keep) {
  if (keep > FirstOwnDescriptor) {
    ::syscall(SYS_close_range, static_cast<unsigned>(FirstOwnDescriptor), static_cast<unsigned>(keep) - 1, 0U);
  }
  ::syscall(SYS_close_range, static_cast<unsigned>(keep) + 1, ~0U, 0U);
}

}  // namespace qv::runner
