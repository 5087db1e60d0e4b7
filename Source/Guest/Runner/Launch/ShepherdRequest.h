// What the runner asks of its spare shepherds and of their factory
// (ShepherdSpare.h, ShepherdFactory.h): one format for both, one message on
// a SOCK_SEQPACKET socket each time. A head of two counts, then as many
// NUL-terminated strings (the candidate paths, then the arguments), and
// descriptors beside them (PassDescriptors.h):
//   to a spare, a run: its strings, and the run's output and status pipes;
//   to the factory, a spare: no strings, and the spare's socket.
// The factory answers each with a SpareAnswer; a shepherd reports on its
// status pipe (Shepherd.h). Encoded in the runner; received and split in
// place, without allocating, in the factory and the spares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Launch/PassDescriptors.h"

namespace qv::runner {

// The longest request: a host message's command line and the paths execvp
// would try. Longer ones are not sent (the runner forks a shepherd itself).
inline constexpr std::size_t MaxRequestBytes = std::size_t{64} * 1024;
// Strings a request holds at most: each takes at least its NUL.
inline constexpr std::size_t MaxRequestStrings = MaxRequestBytes / 2;
// Descriptors of each kind of request.
inline constexpr int RunRequestDescriptors = 2;    // output, status
inline constexpr int SpareRequestDescriptors = 1;  // the spare's socket

struct RequestHead {
  std::uint32_t args = 0;
  std::uint32_t candidates = 0;
};

// The factory's answer to a request for a spare: the spare's pid, or
// -errno of the clone that failed.
using SpareAnswer = std::int32_t;

// A request as bytes, into `bytes`: 0, or -E2BIG when it is longer than
// MaxRequestBytes or has more strings than MaxRequestStrings, -EINVAL when
// a string holds a NUL (it would split differently over there).
int EncodeRequest(const std::vector<std::string>& candidates, const std::vector<std::string>& args,
                  std::string& bytes);

// Sends one request with its descriptors: 0, or -errno.
int SendRequest(int socket, const std::string& bytes, const int* fds, int count);

// A request as it arrived, split in place: its strings point into the
// buffer it was received into, candidates first.
struct ReceivedRequest {
  RequestHead head;
  char** strings = nullptr;
  std::size_t count = 0;
  int fds[MaxPassedDescriptors] = {-1, -1, -1};
};

// Waits for one request into `bytes` (`capacity` of them) and splits it,
// its strings into `strings` (room for `maxStrings`): its length, 0 when
// the peer closed first, or -errno; -EPROTO when it is not whole, its
// counts are not what came, or it does not carry exactly `descriptors`
// descriptors (then none of them stays open).
long ReceiveRequest(int socket, char* bytes, std::size_t capacity, char** strings, std::size_t maxStrings,
                    int descriptors, ReceivedRequest& received);

}  // namespace qv::runner
