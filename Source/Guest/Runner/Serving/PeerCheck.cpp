#include "Serving/PeerCheck.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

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

}  // namespace

bool PeerAllowed(int fd, const PeerPolicy& policy, std::string& who) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
    who = "a peer whose credentials cannot be read";
    return false;
  }
  if (peer.uid == ::geteuid() || peer.uid == 0 ||
      std::find(policy.uids.begin(), policy.uids.end(), peer.uid) != policy.uids.end() ||
      InAllowedGroup(fd, policy, peer.gid)) {
    return true;
  }
  who = "uid " + std::to_string(peer.uid) + " gid " + std::to_string(peer.gid);
  return false;
}

}  // namespace qv::runner
