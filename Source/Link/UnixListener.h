// A listening Unix stream socket that appears at its path only once it
// accepts connections, for every side that serves one (the guest runner, the
// VM relay): whoever finds the path can connect at once, never meeting a
// socket that is bound but not yet listening. A guest endpoint's socket is
// served only from a hypervisor directory that can be trusted.
#pragma once

#include <string>

#include "UniqueFd.h"

namespace qv::link {

// Binds a temporary name beside path with `mode` whatever the umask (it is
// borrowed: call before any thread starts), listens, then renames it over
// path, which replaces a stale socket there; anything but a socket at path
// is refused. `flags` go to socket() with SOCK_STREAM (SOCK_NONBLOCK,
// SOCK_CLOEXEC). Invalid on failure, with the reason in error.
UniqueFd ListenAtPath(const std::string& path, unsigned mode, int flags, std::string& error);

// A guest endpoint's listener (non-blocking, close-on-exec) at path, whose
// directory is created (0700) if absent and must be one CheckHypervisorDir
// trusts: whoever could replace the socket could pose as the guest. Then as
// ListenAtPath. Invalid on failure, with the reason in error.
UniqueFd ListenAsEndpoint(const std::string& path, unsigned mode, std::string& error);

// The socket a listener made at path, removed when this goes (or at
// RemoveIfOwn) only if path still names that socket: a later server that
// replaced it keeps its own.
class ListenerPath {
 public:
  ListenerPath() = default;
  explicit ListenerPath(std::string path);
  ListenerPath(const ListenerPath&) = delete;
  ListenerPath& operator=(const ListenerPath&) = delete;
  ~ListenerPath() { RemoveIfOwn(); }

  void RemoveIfOwn();

 private:
  std::string path_;
  unsigned long long device_ = 0;
  unsigned long long inode_ = 0;
};

}  // namespace qv::link
