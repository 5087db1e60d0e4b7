// The guest link's framing as the tests speak it, written apart from the
// production splitter so that each checks the other: a frame is a 32-bit
// little-endian length and that many bytes; the first frame from the host is
// the attach record, answered by one frame holding a status word.
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <optional>
#include <string>

#include "GuestMessages.h"

inline constexpr std::size_t LengthWordBytes = 4;

// The address of the Unix socket at `path`.
sockaddr_un UnixAddress(const std::string& path);
// Where the endpoint of `target` listens in hypervisor directory `dir`.
std::string TargetSocket(const std::string& dir, std::uint32_t target);

// `payload` behind its length word, as it travels.
Bytes Framed(const Bytes& payload);

// Blocking reads and writes of whole frames on a socket; nullopt or false at
// end of stream or on an error.
std::optional<Bytes> ReadFrame(int fd);
// Writes a frame whose length word declares `declared` bytes, then `frame`.
bool WriteFrame(int fd, const Bytes& frame, std::uint32_t declared);
bool WriteFrame(int fd, const Bytes& frame);
bool WriteAll(int fd, const Bytes& bytes);

// A whole frame sent in one message with descriptor `passed` riding on it
// (SCM_RIGHTS), as an endpoint hands a guest's stream over.
bool WriteFrameWithDescriptor(int fd, const Bytes& frame, int passed);

// The endpoint's 4-byte answer to the attach record (the body of its frame).
Bytes Answer(std::uint32_t status);
