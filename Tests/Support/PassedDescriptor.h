// One descriptor riding on a message's bytes (SCM_RIGHTS), as the tests send
// and take it: written apart from the guest link's own hand-over code, so
// that each checks the other.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstring>

// One buffer of bytes and room for one descriptor, as a message.
struct OneDescriptorMessage {
  OneDescriptorMessage(void* data, std::size_t length) : part{data, length} {
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  OneDescriptorMessage(const OneDescriptorMessage&) = delete;
  OneDescriptorMessage& operator=(const OneDescriptorMessage&) = delete;

  iovec part;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
};

// sendmsg of `length` bytes with `passed` on them; what sendmsg returns.
inline ssize_t SendWithDescriptor(int fd, const void* data, std::size_t length, int passed) {
  OneDescriptorMessage sending(const_cast<void*>(data), length);
  msghdr& message = sending.message;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
  return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

// recvmsg of exactly `length` bytes (MSG_WAITALL); the descriptor that came
// with them in `passed` (-1 if none). What recvmsg returns.
inline ssize_t ReceiveWithDescriptor(int fd, void* data, std::size_t length, int& passed) {
  passed = -1;
  OneDescriptorMessage receiving(data, length);
  msghdr& message = receiving.message;
  const ssize_t got = ::recvmsg(fd, &message, MSG_WAITALL | MSG_CMSG_CLOEXEC);
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (got > 0 && header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
    std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
  }
  return got;
}
