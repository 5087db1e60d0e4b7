#include "StreamHandOver.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "protocol/WireFormat.h"
#include "transport/AttachRequest.h"

namespace qv::link {

namespace {

// Room for more descriptors than a peer should send, so that extras arrive
// (and are closed) instead of truncating the message.
constexpr std::size_t MostDescriptors = 4;

}  // namespace

bool WantsHandOver(const std::uint8_t* record, std::size_t count) {
  return count == AttachRequestBytes && LoadWord(record, AttachOffsetHandOver) == HandOverWanted;
}

void AskForHandOver(std::uint8_t* record, std::size_t count) {
  if (count == AttachRequestBytes) {
    StoreWord(record, AttachOffsetHandOver, HandOverWanted);
  }
}

ssize_t SendWithDescriptor(int socket, const void* data, std::size_t length, int passed) {
  iovec part{const_cast<void*>(data), length};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
  return ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

ssize_t ReceiveWithDescriptor(int socket, void* data, std::size_t length, int flags, UniqueFd& passed) {
  iovec part{data, length};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MostDescriptors)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
  if (got < 0) {
    return got;
  }
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      if (!passed.Valid()) {
        passed.Reset(fd);
      } else {
        ::close(fd);
      }
    }
  }
  return got;
}

bool IsUnixStream(int fd) {
  struct stat info {};
  int type = 0;
  int domain = 0;
  socklen_t size = sizeof type;
  if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode) ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
    return false;
  }
  size = sizeof domain;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
}

}  // namespace qv::link
