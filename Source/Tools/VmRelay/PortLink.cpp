#include "PortLink.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "DescriptorPassing.h"
#include "LinkFrame.h"
#include "StreamHandOver.h"
#include "UnixAddress.h"
#include "transport/AttachRequest.h"

namespace qvvm {

namespace {

using qv::link::AttachAnswerFrameBytes;
using qv::link::FrameLengthBytes;
using qv::link::PortAction;
using qv::link::PortEvent;
using qv::link::PortState;

// The runner answers a session's end at once; one unanswered this long means
// it lost the stream (it restarted, or it ignores a host that sent it
// garbage), and the port is connected afresh.
constexpr double ResetAnswerSeconds = 5.0;
// Between dropping the port's connection and making the next, the guest is
// given this long to see the hang-up.
constexpr double SettleSeconds = 0.3;
// The same after a session whose host held the socket: short, since the
// attach that opens the next connection ends the session in the runner even
// where it missed the hang-up; long enough that it mostly sees it first and
// drops whatever half frame that host left it.
constexpr double SessionSettleSeconds = 0.05;

// Moves the host's whole frames to the port's queue, counting its attaches;
// a frame longer than the link allows (the device never sends one) ends
// the host.
void MoveHostFrames(Host& host, Bytes& out) {
  const bool valid = TakeFrames(host.in, [&host, &out](const std::uint8_t* frame, std::size_t size) {
    const std::uint8_t* body = frame + FrameLengthBytes;
    if (qv::IsAttachRequest(body, size - FrameLengthBytes)) {
      ++host.awaiting;
      host.wantsStream = qv::link::WantsHandOver(body, size - FrameLengthBytes);
    }
    host.forwarded = true;
    out.insert(out.end(), frame, frame + size);
  });
  if (!valid) {
    host.closed = true;
  }
}

// Passes the port's socket with the host's attach answer: only to a host
// that asked, said nothing past its attach, with nothing of it still on its
// way to the port, and only when it was admitted. False when the answer is
// to be forwarded instead.
bool PassStream(Host& host, const std::uint8_t* frame, std::size_t size, const PortSession& session) {
  const bool admitted = qv::LoadWord(frame + FrameLengthBytes, 0) == 0;
  if (!host.wantsStream || host.awaiting != 0 || !admitted || !host.in.empty() || !host.out.empty() ||
      !session.out.empty()) {
    return false;
  }
  const int portFd = session.fd.Get();
  const ssize_t sent = qv::link::SendWithDescriptors(host.fd.Get(), frame, size, &portFd, 1, MSG_DONTWAIT);
  if (sent <= 0) {
    return false;  // forwarded as usual, from the queue
  }
  host.out.insert(host.out.end(), frame + sent, frame + size);
  return true;
}

// The relay's own attach, which ends the last session in the runner.
void AppendReset(Bytes& out, std::uint32_t target) {
  const qv::AttachRequest reset = qv::ComposeAttachRequest(target, ResetUnit);
  std::uint8_t length[FrameLengthBytes];
  qv::link::EncodeFrameLength(length, qv::AttachRequestBytes);
  out.insert(out.end(), length, length + sizeof length);
  out.insert(out.end(), reset.bytes, reset.bytes + sizeof reset.bytes);
}

}  // namespace

bool PortLink::Connect(double now) {
  sockaddr_un address{};
  socklen_t length = 0;
  qv::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!qv::link::MakeUnixAddress(path_, address, length) || !fd.Valid() ||
      ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    std::fprintf(stderr, "qv-vm-relay: cannot connect to the VM's port %u at %s: %s\n", index_, path_.c_str(),
                 std::strerror(errno));
    return false;
  }
  // Not O_NONBLOCK, which a host given the socket would share: every
  // receive and send of the relay says MSG_DONTWAIT instead.
  session_.fd = std::move(fd);
  session_.deadline = 0;
  Step(PortEvent::Connected, now);
  return true;
}

void PortLink::Drop(const char* why, double now) { Step(PortEvent::Lost, now, why); }

void PortLink::Step(PortEvent event, double now, const char* why) {
  const qv::link::PortTransition row = qv::link::PortStep(session_.state, event);
  session_.state = row.next;
  switch (row.action) {
    case PortAction::None:
      return;
    case PortAction::Ready:
      session_.answersOwed = 0;
      session_.deadline = 0;
      return;
    case PortAction::Sync:
      session_.sync.Begin(target_, session_.out);
      session_.deadline = now + ResetAnswerSeconds;
      return;
    case PortAction::Forward:
      MoveHostFrames(*session_.host, session_.out);
      return;
    case PortAction::SendReset:
      // An attach is the one mark the runner knows between sessions: it
      // ends the last one, killing its commands, and is answered after
      // whatever attaches of the host's are still unanswered.
      session_.answersOwed = session_.host->awaiting + 1;
      AppendReset(session_.out, target_);
      session_.deadline = now + ResetAnswerSeconds;
      session_.host.reset();
      return;
    case PortAction::ForgetHost:
      session_.host.reset();
      return;
    case PortAction::DropAnswer:
      --session_.answersOwed;
      return;
    case PortAction::ShutDown:
      Disconnect(now, SessionSettleSeconds);
      return;
    case PortAction::Reconnect:
      std::fprintf(stderr, "qv-vm-relay: port %u: %s; connecting to it afresh\n", index_, why ? why : "lost");
      std::fflush(stderr);
      Disconnect(now, SettleSeconds);
      return;
  }
}

void PortLink::Disconnect(double now, double settle) {
  // Every copy of the socket a host was given ends with it.
  ::shutdown(session_.fd.Get(), SHUT_RDWR);
  session_.fd.Reset();
  session_.in.clear();
  session_.out.clear();
  session_.answersOwed = 0;
  session_.deadline = now + settle;
  session_.host.reset();  // its stream is lost: its device link breaks
}

void PortLink::Take(std::unique_ptr<Host> host, double now) {
  session_.host = std::move(host);
  Step(PortEvent::HostCame, now);
}

void PortLink::PollFor(pollfd& port, pollfd& host) const {
  const Host* held = session_.host.get();
  port = {session_.fd.Get(), 0, 0};
  host = {held != nullptr ? held->fd.Get() : -1, 0, 0};
  if (session_.state == PortState::HandedOver) {
    // The host reads the port (a hang-up or error still shows); the host's
    // own connection only to see it go.
    host.events = POLLIN;
    return;
  }
  if (!session_.fd.Valid()) {
    return;
  }
  const bool holdOutput = held != nullptr && held->out.size() >= HighWater;
  port.events = static_cast<short>((holdOutput ? 0 : POLLIN) | (session_.out.empty() ? 0 : POLLOUT));
  if (held != nullptr) {
    const bool holdInput = session_.out.size() >= HighWater;
    host.events = static_cast<short>((holdInput ? 0 : POLLIN) | (held->out.empty() ? 0 : POLLOUT));
  }
}

void PortLink::OnGuestFrame(const std::uint8_t* frame, std::size_t size, double now) {
  Host* host = session_.host.get();
  if (size == AttachAnswerFrameBytes) {
    // Answers come in the order of the attaches; a port that owes answers
    // to ended sessions has no host yet.
    if (session_.state == PortState::Resetting) {
      Step(session_.answersOwed > 1 ? PortEvent::AnswerOwed : PortEvent::LastAnswerOwed, now);
      return;
    }
    if (host != nullptr && host->awaiting > 0) {
      --host->awaiting;
      if (PassStream(*host, frame, size, session_)) {
        Step(PortEvent::StreamPassed, now);
      } else {
        host->out.insert(host->out.end(), frame, frame + size);
      }
    }
    return;
  }
  // Output of an ended session's commands arrives while the port has no host
  // (the next is let in only after the reset's answer) and is dropped.
  if (host != nullptr) {
    host->out.insert(host->out.end(), frame, frame + size);
  }
}

bool PortLink::ReadGuest(double now) {
  if (session_.state == PortState::HandedOver) {
    // Polled for nothing, so the port's socket hung up or failed under the
    // host that has it.
    Drop("the port's connection ended during a handed-over session", now);
    return true;
  }
  bool closed = false;
  ReadAvailable(session_.fd.Get(), session_.in, closed);
  if (session_.state == PortState::Syncing) {
    if (!session_.sync.Seek(session_.in)) {
      return !closed;
    }
    Step(PortEvent::Synced, now);
  }
  if (!TakeFrames(session_.in,
                  [this, now](const std::uint8_t* frame, std::size_t size) { OnGuestFrame(frame, size, now); })) {
    Drop("the guest sent a frame longer than the link allows", now);
    return true;
  }
  return !closed;
}

void PortLink::FlushBoth(double now) {
  Host* host = session_.host.get();
  if (host != nullptr && !host->out.empty() && !Flush(host->fd.Get(), host->out)) {
    host->closed = true;
  }
  if (session_.fd.Valid() && !session_.out.empty() && !Flush(session_.fd.Get(), session_.out)) {
    Drop("writing to the port failed", now);
  }
}

void PortLink::Pump(double now) {
  if (session_.state == PortState::Carrying) {
    MoveHostFrames(*session_.host, session_.out);
  } else if (session_.state == PortState::HandedOver) {
    session_.host->in.clear();  // a host with the stream has nothing to say here
  }
  FlushBoth(now);
  const Host* host = session_.host.get();
  if (host != nullptr && host->closed) {
    Step(host->forwarded ? PortEvent::HostLeft : PortEvent::HostLeftUnheard, now);
    FlushBoth(now);
  }
}

bool PortLink::OnTimers(double now) {
  if (session_.deadline == 0 || now < session_.deadline) {
    return true;
  }
  if (session_.state == PortState::Closed) {
    return Connect(now);
  }
  Step(PortEvent::Overdue, now,
       session_.state == PortState::Syncing ? "the guest did not answer on a fresh connection"
                                             : "the guest did not answer the end of a host's session");
  return true;
}

}  // namespace qvvm
