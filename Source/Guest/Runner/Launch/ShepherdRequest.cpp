#include "Launch/ShepherdRequest.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::runner {
namespace {

// Points at each string, each of which must end in NUL inside what
// arrived; false when one does not, or there are more than fit.
bool SplitStrings(char* bytes, std::size_t length, std::size_t maxStrings, ReceivedRequest& received) {
  std::size_t at = sizeof received.head;
  while (at < length) {
    if (received.count == maxStrings) {
      return false;
    }
    received.strings[received.count++] = bytes + at;
    const void* end = std::memchr(bytes + at, '\0', length - at);
    if (end == nullptr) {
      return false;
    }
    at = static_cast<std::size_t>(static_cast<const char*>(end) - bytes) + 1;
  }
  return true;
}

void CloseAll(const int* fds, int count) {
  for (int i = 0; i < count; ++i) {
    ::close(fds[i]);
  }
}

}  // namespace

int EncodeRequest(const std::vector<std::string>& candidates, const std::vector<std::string>& args,
                  std::string& bytes) {
  if (candidates.size() + args.size() > MaxRequestStrings) {
    return -E2BIG;
  }
  RequestHead head;
  head.args = static_cast<std::uint32_t>(args.size());
  head.candidates = static_cast<std::uint32_t>(candidates.size());
  bytes.assign(reinterpret_cast<const char*>(&head), sizeof head);
  for (const std::vector<std::string>* list : {&candidates, &args}) {
    for (const std::string& text : *list) {
      if (text.find('\0') != std::string::npos) {
        return -EINVAL;
      }
      bytes.append(text);
      bytes.push_back('\0');
    }
  }
  return bytes.size() <= MaxRequestBytes ? 0 : -E2BIG;
}

int SendRequest(int socket, const std::string& bytes, const int* fds, int count) {
  // A SOCK_SEQPACKET message goes whole or not at all.
  return SendWithDescriptors(socket, bytes.data(), bytes.size(), fds, count) ? 0 : -errno;
}

long ReceiveRequest(int socket, char* bytes, std::size_t capacity, char** strings, std::size_t maxStrings,
                    int descriptors, ReceivedRequest& received) {
  received.strings = strings;
  received.count = 0;
  int fdCount = 0;
  const ssize_t got = ReceiveWithDescriptors(socket, bytes, capacity, received.fds, fdCount);
  if (got <= 0) {
    CloseAll(received.fds, fdCount);
    return got == 0 ? 0 : -errno;
  }
  const auto length = static_cast<std::size_t>(got);
  if (length >= sizeof received.head) {
    std::memcpy(&received.head, bytes, sizeof received.head);
  }
  // One cut short at `capacity` (a receiver with room for no string is
  // given one byte more than a head) ends inside a string or has strings
  // past the room, and is refused as well.
  if (length < sizeof received.head || !SplitStrings(bytes, length, maxStrings, received) ||
      received.count != std::size_t{received.head.candidates} + received.head.args || fdCount != descriptors) {
    CloseAll(received.fds, fdCount);
    return -EPROTO;
  }
  return static_cast<long>(length);
}

}  // namespace qv::runner
