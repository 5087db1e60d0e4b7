/*
 * Plays the host's side of the link for tests: it sends length-prefixed frames, reads the guest's
 * frames under a deadline and splits them into messages. ReadFrame rests on ReadExact, SplitFrame
 * checks and decodes what it returns, and CollectRun repeats both until the exit message. Broken
 * framing is reported as a test failure at the point where it is seen, while the functions still
 * return, so callers get partial results. A client owns its descriptors and closes them when
 * destroyed; a connected client must attach before it can talk to a unit.
 */
#include "FrameClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "HostMessages.h"
#include "LinkFrames.h"
#include "protocol/WireFormat.h"

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting without end. A deadline already
// past gives 0, which still picks up data that is ready.
int RemainingMs(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Walks the messages laid end to end in one frame. At the first malformed one it records a failure
// and returns those before it, since without a trustworthy size the next start is unknown.
std::vector<GuestMessageView> SplitFrame(const Bytes& frame) {
  std::vector<GuestMessageView> messages;
  EXPECT_LE(frame.size(), qv::MaxMessageBytes) << "a frame longer than the host's read";
  std::size_t position = 0;
  while (position < frame.size()) {
    const std::size_t rest = frame.size() - position;
    if (rest < qv::FixedMessageBytes) {
      ADD_FAILURE() << "a frame ends with " << rest << " bytes, less than a message";
      break;
    }
    const std::uint8_t* bytes = frame.data() + position;
    GuestMessageView view;
    view.tag = qv::LoadWord(bytes, qv::OffsetTag);
    view.service = qv::LoadWord(bytes, qv::OffsetService);
    view.unit = qv::LoadWord(bytes, qv::OffsetUnit);
    // Widened before the header is added, so that a huge payload length does not wrap in 32 bits
    // and pass the check against the rest of the frame.
    view.size = std::size_t{qv::LoadWord(bytes, qv::OffsetPayloadLength)} + qv::HeaderBytes;
    view.kind = qv::LoadWord(bytes, qv::OffsetKind);
    EXPECT_EQ(view.tag, qv::TagGuest);
    if (view.size > rest) {
      ADD_FAILURE() << "a message of " << view.size << " bytes is split across frames";
      break;
    }
    // The word at offset 28 is the exit code in an exit message and the stream number in an output
    // message, and shorter messages do not have it.
    if (view.size >= qv::ExitMessageBytes) {
      view.word28 = qv::LoadWord(bytes, qv::OffsetExitCode);
    }
    if (view.kind == qv::KindOutput) {
      if (view.size < qv::OutputMessageMinBytes ||
          qv::LoadWord(bytes, qv::OffsetOutputLength) != view.size - qv::OutputMessageMinBytes) {
        ADD_FAILURE() << "an output message whose text length disagrees with its size";
        break;
      }
      view.text.assign(reinterpret_cast<const char*>(bytes + qv::OffsetOutputText),
                       view.size - qv::OutputMessageMinBytes);
    }
    messages.push_back(std::move(view));
    // The view has been moved from, so the size is read from the stored copy. It includes the
    // header, so each turn moves forward.
    position += messages.back().size;
  }
  return messages;
}

// A negative write descriptor means one descriptor serves both ways, as with a socket.
FrameClient::FrameClient(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd < 0 ? readFd : writeFd) {}

// The source is left with -1 in both places, so its destructor closes nothing that now belongs to
// this object.
FrameClient::FrameClient(FrameClient&& other) noexcept
    : readFd_(std::exchange(other.readFd_, -1)),
      writeFd_(std::exchange(other.writeFd_, -1)),
      frames_(other.frames_) {}

FrameClient::~FrameClient() { Close(); }

void FrameClient::Close() {
  // With one shared descriptor a second close could hit an unrelated file that had been given the
  // same number.
  if (writeFd_ >= 0 && writeFd_ != readFd_) {
    ::close(writeFd_);
  }
  if (readFd_ >= 0) {
    ::close(readFd_);
  }
  readFd_ = writeFd_ = -1;
}

FrameClient FrameClient::Connect(const std::string& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = UnixAddress(socketPath);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect " << socketPath << ": " << std::strerror(errno);
  }
  return FrameClient(fd);
}

void FrameClient::SendRaw(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A pipe or a terminal (the runner's stdio and device links) takes write().
    ssize_t wrote = ::send(writeFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // The first try is always send, because MSG_NOSIGNAL turns a closed peer into an error instead
    // of a SIGPIPE; only a descriptor that is no socket falls back to write.
    if (wrote < 0 && errno == ENOTSOCK) {
      wrote = ::write(writeFd_, bytes.data() + done, bytes.size() - done);
    }
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      ADD_FAILURE() << "send: " << std::strerror(errno);
      return;
    }
    done += static_cast<std::size_t>(wrote);
  }
}

void FrameClient::SendFrame(const Bytes& payload) { SendRaw(Framed(payload)); }

std::uint32_t FrameClient::Attach(std::uint32_t target, std::uint32_t unit) {
  SendFrame(AttachRequest(target, unit));
  Bytes answer;
  if (!ReadFrame(answer)) {
    ADD_FAILURE() << "no answer to the attach request";
    // All bits set stands for no usable answer, while 0 is the status of a successful attach.
    return ~0u;
  }
  EXPECT_EQ(answer.size(), 4u) << "the attach answer is one 4-byte frame";
  return answer.size() == 4 ? qv::LoadWord(answer.data(), 0) : ~0u;
}

bool FrameClient::ReadExact(std::uint8_t* bytes, std::size_t count, Clock::time_point until) {
  std::size_t done = 0;
  while (done < count) {
    pollfd ready{readFd_, POLLIN, 0};
    // The deadline covers the whole read, so a guest that trickles single bytes cannot extend it:
    // each wait gets only the time that is left.
    if (::poll(&ready, 1, RemainingMs(until)) <= 0) {
      return false;
    }
    const ssize_t got = ::read(readFd_, bytes + done, count - done);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool FrameClient::ReadFrame(Bytes& frame, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  std::uint8_t length[LengthWordBytes];
  // Silence or a close before the length word is complete returns false without a failure, leaving
  // the judgement to the caller. Once a length has arrived, a missing body is a failure.
  if (!ReadExact(length, sizeof length, until)) {
    return false;
  }
  const std::uint32_t size = qv::LoadWord(length, 0);
  // Checked before the resize, so a wild length is reported and not allocated.
  if (size > qv::MaxMessageBytes) {
    ADD_FAILURE() << "a frame of " << size << " bytes";
    return false;
  }
  frame.resize(size);
  if (!ReadExact(frame.data(), size, until)) {
    ADD_FAILURE() << "a frame cut short";
    return false;
  }
  ++frames_;
  return true;
}

std::vector<GuestMessageView> FrameClient::ReadMessages(std::chrono::milliseconds limit) {
  Bytes frame;
  if (!ReadFrame(frame, limit)) {
    return {};
  }
  return SplitFrame(frame);
}

RunResult FrameClient::CollectRun(std::chrono::milliseconds limit) {
  RunResult result;
  const auto until = Clock::now() + limit;
  while (!result.exited) {
    Bytes frame;
    // The limit is for the whole run, so each frame is given only what remains of it.
    if (!ReadFrame(frame, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()))) {
      ADD_FAILURE() << "the run's exit message did not arrive; output so far: " << result.output.substr(0, 200);
      break;
    }
    // The rest of the frame is still examined after an exit, which is how a message behind it is
    // caught.
    for (GuestMessageView& message : SplitFrame(frame)) {
      ++result.messages;
      EXPECT_FALSE(result.exited) << "a message after the exit";
      if (message.kind == qv::KindOutput) {
        EXPECT_EQ(message.word28, qv::OutputStreamCombined) << "output on a stream other than 1";
        result.output += message.text;
      } else if (message.kind == qv::KindExit) {
        EXPECT_EQ(message.size, qv::ExitMessageBytes);
        result.exitCode = message.word28;
        result.exited = true;
      } else {
        ADD_FAILURE() << "unexpected message kind " << message.kind << " during a run";
      }
    }
  }
  return result;
}

// Reads and discards whatever is still queued, since the end of the stream shows only after the
// pending data. A read error such as a reset counts as closed too; only running out of time gives
// false.
bool FrameClient::WaitClosed(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  std::uint8_t scratch[8192];
  for (;;) {
    pollfd ready{readFd_, POLLIN, 0};
    if (::poll(&ready, 1, RemainingMs(until)) <= 0) {
      return false;
    }
    const ssize_t got = ::read(readFd_, scratch, sizeof scratch);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
      return true;
    }
  }
}

FrameClient AttachedClient(const std::string& socketPath) {
  FrameClient client = FrameClient::Connect(socketPath);
  EXPECT_EQ(client.Attach(), 0u);
  return client;
}

void ExpectPong(FrameClient& client, std::uint32_t unit) {
  client.SendFrame(PingMessage(unit));
  const std::vector<GuestMessageView> answer = client.ReadMessages();
  // A fatal assertion leaves only this function, so the calling test goes on; here it keeps
  // answer[0] from being read when nothing came.
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].kind, qv::KindPong);
  EXPECT_EQ(answer[0].unit, unit);
}
