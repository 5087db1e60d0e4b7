/*
 * Checks that a socket handed to one host is of no use once that host's session has ended.
 * HoldKeptCopy attaches, proves the handed-over socket with a ping, duplicates it and lets the
 * session go. It then tries the duplicate until standard input closes, and fails unless nothing
 * was read, no write was accepted and the duplicate reached end of stream. The holding line tells
 * whoever started the probe that the copy exists; closing standard input asks for the verdict.
 */
#include "ProbeKeptCopy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "HostMessages.h"
#include "HypervisorDir.h"
#include "LinkFrames.h"
#include "PassedDescriptor.h"
#include "ProbeChannel.h"
#include "StreamHandOver.h"
#include "UniqueFd.h"
#include "protocol/WireFormat.h"

namespace qvvm {

namespace {

// Between A's tries while B's session runs.
constexpr int TryEveryMs = 50;

// A's session: the connection to the relay and the port's socket it was
// handed with the attach's answer.
struct HandedSession {
  qv::UniqueFd relay;
  qv::UniqueFd stream;
};

HandedSession AttachForStream(std::uint32_t target, std::uint32_t unit) {
  const std::string path = TargetSocket(qv::link::HypervisorDir(), target);
  HandedSession session{qv::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), qv::UniqueFd()};
  const sockaddr_un address = UnixAddress(path);
  if (::connect(session.relay.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Fail("kept copy: cannot connect to " + path);
  }
  Bytes attach = AttachRequest(target, unit);
  qv::link::AskForHandOver(attach.data(), attach.size());
  if (!WriteFrame(session.relay.Get(), attach)) {
    Fail("kept copy: cannot send the attach");
  }
  std::uint8_t length[LengthWordBytes];
  int passed = -1;
  // A descriptor travels with the first bytes of the answer, so the length word is read by the
  // call that accepts one; a plain recv here would discard it.
  if (ReceiveWithDescriptor(session.relay.Get(), length, sizeof length, passed) !=
      static_cast<ssize_t>(sizeof length)) {
    Fail("kept copy: no answer to the attach");
  }
  session.stream.Reset(passed);
  std::uint8_t status[4];
  // The status is read only if the length word says four bytes, and it must be 0. A refusal is
  // reported here, before a missing descriptor is.
  if (qv::LoadWord(length, 0) != sizeof status ||
      ::recv(session.relay.Get(), status, sizeof status, MSG_WAITALL) != static_cast<ssize_t>(sizeof status) ||
      qv::LoadWord(status, 0) != 0) {
    Fail("kept copy: the attach was not admitted");
  }
  if (!session.stream.Valid()) {
    Fail("kept copy: the relay did not hand the port's socket over");
  }
  return session;
}

// What A's copy did while B's session ran.
struct CopyUse {
  std::size_t bytesRead = 0;
  std::size_t writesTaken = 0;
  bool atEnd = false;
};

CopyUse UseCopyUntilStdinEnds(int copy, std::uint32_t victimUnit) {
  const Bytes run = Framed(RunMessage(victimUnit, {"sh", "-c", "echo FAKE-FROM-A; exit 42"}));
  CopyUse use;
  for (;;) {
    // Once at its end the copy is only written to, at the pace of the tries.
    pollfd watched[2] = {{use.atEnd ? -1 : copy, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(watched, 2, TryEveryMs) < 0 && errno != EINTR) {
      Fail("kept copy: poll failed");
    }
    if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      std::uint8_t bytes[4096];
      const ssize_t got = ::recv(copy, bytes, sizeof bytes, MSG_DONTWAIT);
      use.bytesRead += got > 0 ? static_cast<std::size_t>(got) : 0;
      // Only a result of 0 is end of stream; -1 neither counts as bytes nor ends it, and once set
      // the flag stays set.
      use.atEnd = use.atEnd || got == 0;
    }
    // MSG_NOSIGNAL makes a write to a shut-down socket an error instead of a SIGPIPE that would
    // kill the probe. A partial write counts as taken too.
    if (::send(copy, run.data(), run.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
      ++use.writesTaken;
    }
    char byte = 0;
    if ((watched[1].revents & (POLLIN | POLLHUP)) != 0 && ::read(STDIN_FILENO, &byte, 1) <= 0) {
      return use;
    }
  }
}

}  // namespace

void HoldKeptCopy(std::uint32_t target, std::uint32_t ownUnit, std::uint32_t victimUnit) {
  qv::UniqueFd copy;
  {
    HandedSession session = AttachForStream(target, ownUnit);
    // Shows that the socket works before it is copied; without this, a dead copy later on would
    // prove nothing.
    if (!WriteFrame(session.stream.Get(), PingMessage(ownUnit))) {
      Fail("kept copy: cannot ping on the handed-over socket");
    }
    const std::optional<Bytes> pong = ReadFrame(session.stream.Get());
    if (!pong || pong->size() != qv::FixedMessageBytes || WordAt(*pong, qv::OffsetKind) != qv::KindPong) {
      Fail("kept copy: no pong on the handed-over socket");
    }
    // dup shares the open socket, so closing the session's descriptor does not by itself end the
    // copy; that takes a shutdown of the connection or the far end closing.
    copy.Reset(::dup(session.stream.Get()));
  }  // A's session ends here; the copy stays
  std::printf("holding a copy of the port's socket\n");
  std::fflush(stdout);
  const CopyUse use = UseCopyUntilStdinEnds(copy.Get(), victimUnit);
  std::printf("kept copy: read %zu bytes of later sessions, %zu writes taken, %s\n", use.bytesRead,
              use.writesTaken, use.atEnd ? "at its end" : "not at its end");
  // One accepted write is enough to fail, even with 0 bytes read and the copy at its end.
  if (use.bytesRead != 0 || use.writesTaken != 0 || !use.atEnd) {
    Fail("a copy kept past its session reached a later one");
  }
}

}  // namespace qvvm
