#include "PortLink.h"

#include <poll.h>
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
  fd_ = std::move(fd);
  reconnectAt_ = 0;
  if (connectedOnce_) {
    sync_.Begin(target_, out_);
    syncing_ = true;
    resetDeadline_ = now + ResetAnswerSeconds;
  }
  connectedOnce_ = true;
  return true;
}

void PortLink::Drop(const char* why, double now) {
  std::fprintf(stderr, "qv-vm-relay: port %u: %s; connecting to it afresh\n", index_, why);
  std::fflush(stderr);
  Disconnect(now, SettleSeconds);
}

void PortLink::Disconnect(double now, double settle) {
  // Every copy of the socket a host was given ends with it.
  ::shutdown(fd_.Get(), SHUT_RDWR);
  fd_.Reset();
  in_.clear();
  out_.clear();
  answersToDrop_ = 0;
  resetDeadline_ = 0;
  syncing_ = false;
  reconnectAt_ = now + settle;
  host_.reset();  // its stream is lost: its device link breaks
}

void PortLink::Take(std::unique_ptr<Host> host) {
  host_ = std::move(host);
  ForwardHostFrames();
}

short PortLink::PortEvents() const {
  if (HandedOver()) {
    return 0;  // the host reads the port; a hang-up or error still shows
  }
  const bool holdOutput = host_ && host_->out.size() >= HighWater;
  return static_cast<short>((holdOutput ? 0 : POLLIN) | (out_.empty() ? 0 : POLLOUT));
}

short PortLink::HostEvents() const {
  if (HandedOver()) {
    return POLLIN;  // only to see it go
  }
  const bool holdInput = out_.size() >= HighWater;
  return static_cast<short>((holdInput ? 0 : POLLIN) | (host_->out.empty() ? 0 : POLLOUT));
}

void PortLink::OnGuestFrame(const std::uint8_t* frame, std::size_t size) {
  if (size == AttachAnswerFrameBytes) {
    // Answers come in the order of the attaches; those owed to ended
    // sessions come first.
    if (answersToDrop_ > 0) {
      if (--answersToDrop_ == 0) {
        resetDeadline_ = 0;
      }
      return;
    }
    if (host_ && host_->awaiting > 0) {
      --host_->awaiting;
      if (!HandOver(frame, size)) {
        host_->out.insert(host_->out.end(), frame, frame + size);
      }
    }
    return;
  }
  // Output of an ended session's commands arrives while the port has no host
  // (the next is let in only after the reset's answer) and is dropped.
  if (host_) {
    host_->out.insert(host_->out.end(), frame, frame + size);
  }
}

bool PortLink::HandOver(const std::uint8_t* frame, std::size_t size) {
  Host& host = *host_;
  // Only a host that said nothing past its attach, with nothing of it still
  // on its way to the port, and only when it was admitted.
  const bool admitted = qv::LoadWord(frame + FrameLengthBytes, 0) == 0;
  if (!host.wantsStream || host.awaiting != 0 || !admitted || !host.in.empty() || !host.out.empty() ||
      !out_.empty()) {
    return false;
  }
  const int portFd = fd_.Get();
  const ssize_t sent = qv::link::SendWithDescriptors(host.fd.Get(), frame, size, &portFd, 1, MSG_DONTWAIT);
  if (sent <= 0) {
    return false;  // forwarded as usual, from the queue
  }
  host.direct = true;
  host.out.insert(host.out.end(), frame + sent, frame + size);
  return true;
}

bool PortLink::ReadGuest(double now) {
  if (HandedOver()) {
    // Polled for nothing, so the port's socket hung up or failed under the
    // host that has it.
    Drop("the port's connection ended during a handed-over session", now);
    return true;
  }
  bool closed = false;
  ReadAvailable(fd_.Get(), in_, closed);
  if (syncing_) {
    if (!sync_.Seek(in_)) {
      return !closed;
    }
    syncing_ = false;
    resetDeadline_ = 0;
  }
  if (!TakeFrames(in_, [this](const std::uint8_t* frame, std::size_t size) { OnGuestFrame(frame, size); })) {
    Drop("the guest sent a frame longer than the link allows", now);
    return true;
  }
  return !closed;
}

void PortLink::ForwardHostFrames() {
  Host& host = *host_;
  if (host.direct) {
    host.in.clear();  // a host with the stream has nothing to say here
    return;
  }
  const bool valid = TakeFrames(host.in, [this, &host](const std::uint8_t* frame, std::size_t size) {
    if (qv::IsAttachRequest(frame + FrameLengthBytes, size - FrameLengthBytes)) {
      ++host.awaiting;
      host.wantsStream = qv::link::WantsHandOver(frame + FrameLengthBytes, size - FrameLengthBytes);
    }
    host.forwarded = true;
    out_.insert(out_.end(), frame, frame + size);
  });
  if (!valid) {
    host.closed = true;  // the device never sends this: drop the host
  }
}

void PortLink::EndHostSession(double now) {
  if (host_->direct) {
    Disconnect(now, SessionSettleSeconds);
    return;
  }
  if (host_->forwarded) {
    // An attach is the one mark the runner knows between sessions: it ends
    // the last one, killing its commands, and is answered.
    answersToDrop_ += host_->awaiting;
    const qv::AttachRequest reset = qv::ComposeAttachRequest(target_, ResetUnit);
    std::uint8_t length[FrameLengthBytes];
    qv::link::EncodeFrameLength(length, qv::AttachRequestBytes);
    out_.insert(out_.end(), length, length + sizeof length);
    out_.insert(out_.end(), reset.bytes, reset.bytes + sizeof reset.bytes);
    ++answersToDrop_;
    resetDeadline_ = now + ResetAnswerSeconds;
  }
  host_.reset();
}

void PortLink::FlushBoth(double now) {
  if (host_ && !host_->out.empty() && !Flush(host_->fd.Get(), host_->out)) {
    host_->closed = true;
  }
  if (fd_.Valid() && !out_.empty() && !Flush(fd_.Get(), out_)) {
    Drop("writing to the port failed", now);
  }
}

void PortLink::Pump(double now) {
  if (host_) {
    ForwardHostFrames();
  }
  FlushBoth(now);
  if (host_ && host_->closed) {
    EndHostSession(now);
    FlushBoth(now);
  }
}

bool PortLink::OnTimers(double now) {
  if (resetDeadline_ > 0 && now >= resetDeadline_) {
    Drop(syncing_ ? "the guest did not answer on a fresh connection"
                  : "the guest did not answer the end of a host's session",
         now);
  }
  return !(reconnectAt_ > 0 && now >= reconnectAt_ && !Connect(now));
}

double PortLink::NextDeadline() const {
  if (resetDeadline_ > 0 && (reconnectAt_ == 0 || resetDeadline_ < reconnectAt_)) {
    return resetDeadline_;
  }
  return reconnectAt_;
}

}  // namespace qvvm
