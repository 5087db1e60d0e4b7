// A guest endpoint for tests: a Unix socket server at <dir>/<target>.sock
// that speaks the guest link's frames (a 32-bit little-endian length, then
// that many bytes) with a script of its own.
#pragma once

#include <sys/un.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "GuestMessages.h"

// The address of the Unix socket at `path`.
sockaddr_un UnixAddress(const std::string& path);

std::optional<Bytes> ReadFrame(int fd);
// Writes a frame whose header declares `declared` bytes, followed by `frame`.
bool WriteFrame(int fd, const Bytes& frame, std::uint32_t declared);
bool WriteFrame(int fd, const Bytes& frame);
// The endpoint's 4-byte answer to the attach record.
Bytes Answer(std::uint32_t status);

// Serves connections at <dir>/<target>.sock, one script call per connection
// (up to `connections`), each on its own thread.
class Endpoint {
 public:
  using Script = std::function<void(int fd)>;
  Endpoint(const std::string& dir, std::uint32_t target, Script script, int connections = 1);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

 private:
  std::string path_;
  int listener_ = -1;
  std::thread server_;
};

// Accepts the attach, then hands each host message to `serve` until the host
// goes away.
Endpoint::Script Accepting(std::function<void(int fd, const Bytes& message)> serve);

// A private hypervisor directory, set as QV_HYPERVISOR_DIR for the process
// while it lives.
class HypervisorDir {
 public:
  HypervisorDir();
  ~HypervisorDir();
  HypervisorDir(const HypervisorDir&) = delete;
  HypervisorDir& operator=(const HypervisorDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
