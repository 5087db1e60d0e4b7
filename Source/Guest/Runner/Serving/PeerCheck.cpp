#include "Serving/PeerCheck.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "Base/Diagnostics.h"

namespace qv::runner {
namespace {

// Supplementary groups looked at; a peer in more is judged on these.
constexpr std::size_t MaxPeerGroups = 64;

bool Contains(const std::vector<gid_t>& list, gid_t id) { return std::find(list.begin(), list.end(), id) != list.end(); }

bool InAllowedGroup(int fd, const PeerPolicy& policy, gid_t primary) {
  if (policy.gids.empty()) {
    return false;
  }
  if (Contains(policy.gids, primary)) {
    return true;
  }
  gid_t groups[MaxPeerGroups];
  socklen_t size = sizeof groups;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &size) != 0) {
    return false;  // too many groups or an old kernel: the primary decides
  }
  const std::size_t count = size / sizeof(gid_t);
  return std::any_of(groups, groups + count, [&](gid_t group) { return Contains(policy.gids, group); });
}

void Refused(const std::string& who) { DiagnoseRunner("refused a connection from " + who + ": not this runner's user"); }

}  // namespace

int CheckPeer(int fd, const PeerPolicy& policy) {
  ucred peer{};
  socklen_t size = sizeof peer;
  const bool read = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
  if (!read || size != sizeof peer) {
    const int error = read ? EPROTO : errno;
    Refused("a peer whose credentials cannot be read");
    return -error;
  }
  if (peer.uid == ::geteuid() || peer.uid == 0 ||
      std::find(policy.uids.begin(), policy.uids.end(), peer.uid) != policy.uids.end() ||
      InAllowedGroup(fd, policy, peer.gid)) {
    return 0;
  }
  Refused("uid " + std::to_string(peer.uid) + " gid " + std::to_string(peer.gid));
  return -EACCES;
}

}  // namespace qv::runner
