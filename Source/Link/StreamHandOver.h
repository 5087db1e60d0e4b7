// Handing a guest's stream to the host: an endpoint that only brokers the
// stream (the VM relay, between a handle and a virtio-serial port) may pass
// the stream's own socket to the attaching host with the attach's answer, so
// that messages then travel host to guest with no process in between.
//
// The host asks for it in its attach record: the word at
// AttachOffsetHandOver (in the record's zero bytes, which the runner does not
// read) holds HandOverWanted. An endpoint that hands over sends the answer
// frame with one descriptor (DescriptorPassing.h); the host then reads and
// writes only that socket, and keeps its own connection open until it
// detaches: closing it tells the endpoint that the session ended. An
// endpoint that does not, or a host that did not ask, carries the session
// as before.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::link {

inline constexpr std::uint32_t AttachOffsetHandOver = 16;
inline constexpr std::uint32_t HandOverWanted = 1;

// Whether an attach record of `count` bytes asks for the stream.
bool WantsHandOver(const std::uint8_t* record, std::size_t count);
// Marks an attach record as asking for the stream.
void AskForHandOver(std::uint8_t* record, std::size_t count);

// Whether `fd` is a connected Unix stream socket, the only stream a host
// takes over.
bool IsUnixStream(int fd);

}  // namespace qv::link
