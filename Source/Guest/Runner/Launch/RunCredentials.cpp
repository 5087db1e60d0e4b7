#include "Launch/RunCredentials.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace qv::runner {

int PeerCredentials(int fd, RunCredentials& credentials) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return -errno;
  }
  if (size != sizeof peer) {
    return -EPROTO;  // never so from a Unix socket
  }
  credentials.change = true;
  credentials.uid = peer.uid;
  credentials.gid = peer.gid;
  credentials.groupCount = 0;
  socklen_t groupBytes = sizeof credentials.groups;
  // In more groups than fit (ERANGE) or on an old kernel: the primary gid
  // alone, never more than the peer had.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, credentials.groups, &groupBytes) == 0) {
    credentials.groupCount = groupBytes / sizeof(gid_t);
  }
  return 0;
}

int ApplyRunCredentials(const RunCredentials& credentials) {
  if (!credentials.change) {
    return 0;
  }
  if (::syscall(SYS_setgroups, credentials.groupCount, credentials.groups) != 0 ||
      ::syscall(SYS_setresgid, credentials.gid, credentials.gid, credentials.gid) != 0 ||
      ::syscall(SYS_setresuid, credentials.uid, credentials.uid, credentials.uid) != 0) {
    return -errno;
  }
  return 0;
}

}  // namespace qv::runner
