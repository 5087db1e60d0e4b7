// A host that only tries to attach, run as another user by the security
// tests (through setpriv): connects to argv[1], sends an attach record and
// says by its exit code how it went: 0 answered with status 0, 1 closed
// unanswered, 2 could not connect, 3 anything else.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint32_t AttachBytes = 264;
constexpr std::uint32_t TagService = 0x636D6472;
constexpr int AnswerWaitMs = 30000;

void Put(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
    return 3;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 2;
  }
  std::uint8_t frame[4 + AttachBytes] = {};
  Put(frame, AttachBytes);
  Put(frame + 4, 1);       // target
  Put(frame + 8, 1);       // always one
  Put(frame + 12, TagService);
  Put(frame + 16, 1);      // unit
  // A refused peer may find the socket closed before it is done sending.
  (void)::send(fd, frame, sizeof frame, MSG_NOSIGNAL);
  std::uint8_t answer[8];
  std::size_t got = 0;
  while (got < sizeof answer) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, AnswerWaitMs) != 1) {
      return 3;
    }
    const ssize_t n = ::read(fd, answer + got, sizeof answer - got);
    if (n <= 0) {
      return got == 0 ? 1 : 3;
    }
    got += static_cast<std::size_t>(n);
  }
  const bool admitted = answer[0] == 4 && answer[4] == 0 && answer[5] == 0 && answer[6] == 0 && answer[7] == 0;
  return admitted ? 0 : 3;
}
