// Bytes and descriptors in one message over a Unix socket (SCM_RIGHTS),
// written once for every side that passes them: the VM relay hands a host
// the port's socket and the host's platform takes it; the guest runner, its
// spares' factory and the spares pass a run's descriptors. It allocates
// nothing, so that a cloned child that may make only plain system calls
// can use it.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "UniqueFd.h"

namespace qv::link {

// The most descriptors one message carries; a peer's further ones are
// closed on receipt.
inline constexpr int MostPassedDescriptors = 4;

// sendmsg(flags | MSG_NOSIGNAL) of `length` bytes with `count` descriptors
// (0 to MostPassedDescriptors) riding on them, again on EINTR. What sendmsg
// returns (-1 with errno; a count above the most is EINVAL).
ssize_t SendWithDescriptors(int socket, const void* bytes, std::size_t length, const int* fds, int count,
                            int flags);

// recvmsg(flags), again on EINTR, into `length` bytes; the descriptors that
// came with them (close-on-exec), up to `capacity`, into fds and their
// number into fdCount; any beyond are closed. What recvmsg returns (fdCount
// is 0 unless it is above 0).
ssize_t ReceiveWithDescriptors(int socket, void* bytes, std::size_t length, int flags, int* fds, int capacity,
                               int& fdCount);

// The same for one descriptor, which `passed` takes unless it holds one
// already (then the new one is closed).
ssize_t ReceiveWithDescriptor(int socket, void* bytes, std::size_t length, int flags, UniqueFd& passed);

}  // namespace qv::link
