// Who may connect to a --listen socket: the runner's own uid and root, and
// whatever --allow-uid / --allow-gid add. The socket's mode is one fence;
// this check, on the credentials the kernel recorded at connect time
// (SO_PEERCRED, SO_PEERGROUPS), is the one a loosened mode cannot undo.
#pragma once

#include <sys/types.h>

#include <vector>

namespace qv::runner {

struct PeerPolicy {
  std::vector<uid_t> uids;
  std::vector<gid_t> gids;  // the peer's primary or any supplementary group

  bool AllowsOthers() const { return !uids.empty() || !gids.empty(); }
};

// 0 when the peer on connected socket fd may be served; else -EACCES, or
// -errno when its credentials cannot be read, with a diagnostics line that
// says whom the runner refused ("uid 4242 gid 4242").
int CheckPeer(int fd, const PeerPolicy& policy);

}  // namespace qv::runner
