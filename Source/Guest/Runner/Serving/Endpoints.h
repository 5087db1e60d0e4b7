// The Unix socket that hosts connect to, and its removal when the runner
// stops. (The runner's other endpoints are streams: Links/DeviceStreams.h.)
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

// Removes the socket at path if it is still the one this process created.
class ListenerPath {
 public:
  ListenerPath() = default;
  explicit ListenerPath(std::string path);
  ListenerPath(const ListenerPath&) = delete;
  ListenerPath& operator=(const ListenerPath&) = delete;
  ~ListenerPath();

 private:
  std::string path_;
  unsigned long long device_ = 0;
  unsigned long long inode_ = 0;
};

}  // namespace qv::runner
