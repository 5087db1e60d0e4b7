// The guest's end of a guest link for tests: a Unix socket server at
// <dir>/<target>.sock that answers the host with a script of its own, for
// the answers no real runner gives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "GuestMessages.h"
#include "LinkFrames.h"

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

// Admits the attach with status 0, then hands each host message to `serve`
// until the host goes away.
Endpoint::Script Accepting(std::function<void(int fd, const Bytes& message)> serve);
