// The Unix socket that hosts connect to. (The runner's other endpoints are streams: Links/DeviceStreams.h.)
#pragma once

#include <string>

#include "UniqueFd.h"

namespace qv::runner {

// The socket's mode when only the runner's own uid (and root) may connect,
// and when other peers are allowed: then the peer check alone decides.
inline constexpr unsigned PrivateSocketMode = 0600;
inline constexpr unsigned SharedSocketMode = 0666;

// Listens at path as a guest endpoint (qv::link::ListenAsEndpoint: path's
// directory must be one the hypervisor directory's rule trusts, and the
// socket appears only once it accepts connections) into listener. The
// socket has `mode` whatever the umask. 0, or -EADDRNOTAVAIL with the
// reason (a directory not trusted, a socket not made) as a diagnostics line.
int CreateListener(const std::string& path, unsigned mode, UniqueFd& listener);

// (The socket is removed at stop by qv::link::ListenerPath.)

}  // namespace qv::runner
