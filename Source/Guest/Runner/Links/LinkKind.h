// What differs between the three kinds of guest link, in one place.
//
// Every link speaks the same session (qv::link::VmSession.h): an attach,
// then host messages. The kinds differ in what happens when a session ends:
// a socket or stdio link carries one host, so its end closes the link; a
// device (a VM's serial port) carries host after host, so its end only
// forgets the host, and an attach mid-stream marks the next one.
#pragma once

#include <cstddef>

namespace qv::runner {

// The most a serial port's driver takes in one write.
inline constexpr std::size_t DeviceWriteBytes = std::size_t{32} * 1024;
// The pipe a serial port's frames pass through, spliced in as one buffer.
inline constexpr std::size_t DevicePassageBytes = std::size_t{256} * 1024;

enum class LinkKind { Socket, Stdio, Device };

struct LinkPolicy {
  const char* name;
  // The host can hang up and another come back on the same stream; an
  // attach mid-stream ends the last host's session rather than being
  // taken for a malformed message.
  bool hostsComeAndGo;
  // The link was handed to a worker by the acceptor: closing it frees a
  // descriptor the acceptor may be waiting for.
  bool handedOver;
  // The runner ends once this link has closed and its commands are gone.
  bool endsRunner;
  // Each write takes one buffer (a writev is a write per vector there), so
  // queued frames are copied into one of this many bytes; 0: writev.
  std::size_t writeCopyBytes;
  // More than one copy's worth passes through a pipe of this many bytes,
  // spliced in as one buffer (FrameWriter.h); 0: never.
  std::size_t passageBytes;
};

inline constexpr LinkPolicy SocketPolicy{"socket", false, true, false, 0, 0};
inline constexpr LinkPolicy StdioPolicy{"stdio", false, false, true, 0, 0};
inline constexpr LinkPolicy DevicePolicy{"device", true, false, false, DeviceWriteBytes, DevicePassageBytes};

inline const LinkPolicy& PolicyOf(LinkKind kind) {
  switch (kind) {
    case LinkKind::Socket:
      return SocketPolicy;
    case LinkKind::Stdio:
      return StdioPolicy;
    case LinkKind::Device:
      break;
  }
  return DevicePolicy;
}

}  // namespace qv::runner
