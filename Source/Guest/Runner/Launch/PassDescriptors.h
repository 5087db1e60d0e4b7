// Bytes and descriptors in one message over a Unix socket, for the runner,
// its spares' factory and the spares, in the runner's terms: the link's own
// (DescriptorPassing.h, CloseDescriptors.h), which allocate nothing, so
// that a cloned child that may make only plain system calls can use them.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace qv::runner {

// The most descriptors one message carries.
inline constexpr int MaxPassedDescriptors = 3;

// Standard input, output and error stay in a child, for the program to take.
inline constexpr int FirstOwnDescriptor = 3;

// Sends `length` bytes with `count` (at most MaxPassedDescriptors)
// descriptors; true when every byte went.
bool SendWithDescriptors(int socket, const void* bytes, std::size_t length, const int* fds, int count);

// Receives up to `capacity` bytes and up to MaxPassedDescriptors
// descriptors, close-on-exec, into fds; their number in fdCount. Returns
// what recvmsg returned (0 at the end of the stream, -1 on an error).
ssize_t ReceiveWithDescriptors(int socket, void* bytes, std::size_t capacity, int* fds, int& fdCount);

// Closes every descriptor from FirstOwnDescriptor up but `keep`: what a
// child inherited (links, listeners, other runs' pipes) must not stay.
void CloseAllBut(int keep);

}  // namespace qv::runner
