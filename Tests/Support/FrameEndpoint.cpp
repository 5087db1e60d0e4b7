#include "FrameEndpoint.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "protocol/ChannelMessage.h"

sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return address;
}

std::optional<Bytes> ReadFrame(int fd) {
  std::uint8_t header[4];
  if (recv(fd, header, 4, MSG_WAITALL) != 4) {
    return std::nullopt;
  }
  Bytes frame(qv::LoadWord(header, 0));
  if (!frame.empty() && recv(fd, frame.data(), frame.size(), MSG_WAITALL) != static_cast<ssize_t>(frame.size())) {
    return std::nullopt;
  }
  return frame;
}

bool WriteFrame(int fd, const Bytes& frame, std::uint32_t declared) {
  Bytes all(4 + frame.size());
  qv::StoreWord(all.data(), 0, declared);
  std::copy(frame.begin(), frame.end(), all.begin() + 4);
  std::size_t sent = 0;
  while (sent < all.size()) {
    const ssize_t n = send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteFrame(int fd, const Bytes& frame) { return WriteFrame(fd, frame, static_cast<std::uint32_t>(frame.size())); }

Bytes Answer(std::uint32_t status) {
  Bytes answer(4);
  qv::StoreWord(answer.data(), 0, status);
  return answer;
}

Endpoint::Endpoint(const std::string& dir, std::uint32_t target, Script script, int connections) {
  path_ = dir + "/" + std::to_string(target) + ".sock";
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = UnixAddress(path_);
  if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 64) != 0) {
    std::perror("endpoint");
    std::abort();
  }
  server_ = std::thread([this, script, connections] {
    std::vector<std::thread> served;
    for (int i = 0; i < connections; ++i) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        break;
      }
      served.emplace_back([fd, script] {
        script(fd);
        close(fd);
      });
    }
    for (std::thread& t : served) {
      t.join();
    }
  });
}

Endpoint::~Endpoint() {
  shutdown(listener_, SHUT_RDWR);
  server_.join();
  close(listener_);
  unlink(path_.c_str());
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

HypervisorDir::HypervisorDir() {
  char pattern[] = "/tmp/qv-hypervisor-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
  setenv("QV_HYPERVISOR_DIR", path_.c_str(), 1);
}

HypervisorDir::~HypervisorDir() {
  unsetenv("QV_HYPERVISOR_DIR");
  rmdir(path_.c_str());
}
