#include "GuestEndpoint.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

Endpoint::Endpoint(const std::string& dir, std::uint32_t target, Script script, int connections)
    : path_(TargetSocket(dir, target)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = UnixAddress(path_);
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0) {
    // A test without its endpoint would only time out later, less clearly.
    std::perror("endpoint");
    std::abort();
  }
  server_ = std::thread([this, script, connections] {
    std::vector<std::thread> served;
    for (int i = 0; i < connections; ++i) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        break;
      }
      served.emplace_back([fd, script] {
        script(fd);
        ::close(fd);
      });
    }
    for (std::thread& t : served) {
      t.join();
    }
  });
}

Endpoint::~Endpoint() {
  // Wakes the accept, so the server thread stops taking connections.
  ::shutdown(listener_, SHUT_RDWR);
  server_.join();
  ::close(listener_);
  ::unlink(path_.c_str());
}

Endpoint::Script Accepting(std::function<void(int fd, const Bytes& message)> serve) {
  return [serve](int fd) {
    if (!ReadFrame(fd)) {
      return;
    }
    WriteFrame(fd, Answer(0));
    while (std::optional<Bytes> message = ReadFrame(fd)) {
      serve(fd, *message);
    }
  };
}
