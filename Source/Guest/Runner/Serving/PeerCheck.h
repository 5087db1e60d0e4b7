// Who may connect to a --listen socket: the runner's own uid and root, and
// whatever --allow-uid / --allow-gid add. The socket's mode is one fence;
// this check, on the credentials the kernel recorded at connect time
// (SO_PEERCRED, SO_PEERGROUPS), is the one a loosened mode cannot undo.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::runner {

struct PeerPolicy {
  std::vector<uid_t> uids;
  std::vector<gid_t> gids;  // the peer's primary or any supplementary group

  bool AllowsOthers() const { return !uids.empty() || !gids.empty(); }
};

// Whether the peer on connected socket fd may be served; when not, `who`
// says whom the runner refused ("uid 4242 gid 4242").
bool PeerAllowed(int fd, const PeerPolicy& policy, std::string& who);

}  // namespace qv::runner
