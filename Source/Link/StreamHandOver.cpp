#include "StreamHandOver.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/WireFormat.h"
#include "transport/AttachRequest.h"

namespace qv::link {

bool WantsHandOver(const std::uint8_t* record, std::size_t count) {
  return count == AttachRequestBytes && LoadWord(record, AttachOffsetHandOver) == HandOverWanted;
}

void AskForHandOver(std::uint8_t* record, std::size_t count) {
  if (count == AttachRequestBytes) {
    StoreWord(record, AttachOffsetHandOver, HandOverWanted);
  }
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
