#include "Links/FrameWriter.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "UniqueFd.h"

namespace qv::runner {
namespace {

// Frames one writev hands over.
constexpr std::size_t WriteFrames = 64;

static_assert(EAGAIN == EWOULDBLOCK, "a full descriptor has one errno here");

ssize_t SystemWritev(int fd, const iovec* vectors, int count) { return ::writev(fd, vectors, count); }
ssize_t SystemWrite(int fd, const void* bytes, std::size_t size) { return ::write(fd, bytes, size); }
ssize_t SystemSplice(int from, loff_t* fromOffset, int to, loff_t* toOffset, std::size_t size, unsigned flags) {
  return ::splice(from, fromOffset, to, toOffset, size, flags);
}
int SystemPipe2(int ends[2], int flags) { return ::pipe2(ends, flags); }

// What a failed write or splice means for Flush: try again, wait until the
// descriptor takes more (-EAGAIN), or give up.
int AfterError() { return errno == EINTR ? 0 : -errno; }

// Fewer bytes taken than offered: the peer's buffer is full; wait until it
// is writable.
int AfterWrite(FrameList& frames, ssize_t wrote, std::size_t offered) {
  if (wrote < 0) {
    return AfterError();
  }
  frames.Consume(static_cast<std::size_t>(wrote));
  return static_cast<std::size_t>(wrote) < offered ? -EAGAIN : 0;
}

class VectorWriter final : public FrameWriter {
 public:
  explicit VectorWriter(const WriteCalls& calls) : calls_(calls) {}

  int Step(FrameList& frames, int fd) override {
    iovec vectors[WriteFrames];
    std::size_t count = 0;
    const std::size_t offered = frames.Gather(vectors, WriteFrames, count);
    return AfterWrite(frames, calls_.writev(fd, vectors, static_cast<int>(count)), offered);
  }

 private:
  WriteCalls calls_;
};

class CopyWriter : public FrameWriter {
 public:
  CopyWriter(const WriteCalls& calls, std::size_t bytes) : calls_(calls), buffer_(bytes) {}

  int Step(FrameList& frames, int fd) override {
    const std::size_t offered = frames.Copy(buffer_.data(), buffer_.size());
    return AfterWrite(frames, calls_.write(fd, buffer_.data(), offered), offered);
  }

 protected:
  std::size_t CopyBytes() const { return buffer_.size(); }
  WriteCalls calls_;

 private:
  std::vector<std::uint8_t> buffer_;
};

// A pipe-full goes to the descriptor as one buffer; a little is copied,
// one system call instead of two, unless earlier bytes still wait in the
// pipe: the stream stays in order.
class PassageWriter final : public CopyWriter {
 public:
  PassageWriter(const WriteCalls& calls, std::size_t copyBytes, int ends[2])
      : CopyWriter(calls, copyBytes), read_(ends[0]), write_(ends[1]) {}

  int Step(FrameList& frames, int fd) override {
    if (inPassage_ > 0) {
      return SpliceOut(fd);
    }
    return frames.MoreThan(CopyBytes()) ? FillPassage(frames) : CopyWriter::Step(frames, fd);
  }

  bool Carrying() const override { return inPassage_ > 0; }

  void Clear() override {
    std::uint8_t sink[4096];
    while (inPassage_ > 0 && ::read(read_.Get(), sink, sizeof sink) > 0) {
    }
    inPassage_ = 0;
  }

 private:
  int SpliceOut(int fd) {
    const ssize_t moved = calls_.splice(read_.Get(), nullptr, fd, nullptr, inPassage_, SPLICE_F_NONBLOCK);
    if (moved < 0) {
      return AfterError();
    }
    inPassage_ -= static_cast<std::size_t>(moved);
    return inPassage_ > 0 ? -EAGAIN : 0;
  }

  int FillPassage(FrameList& frames) {
    iovec vectors[WriteFrames];
    std::size_t count = 0;
    frames.Gather(vectors, WriteFrames, count);
    const ssize_t wrote = calls_.writev(write_.Get(), vectors, static_cast<int>(count));
    if (wrote < 0) {
      // The pipe is empty here, so it takes a write: a refusal of any kind
      // is a failure, never a full descriptor to wait for.
      return errno == EINTR ? 0 : errno == EAGAIN ? -EIO : -errno;
    }
    frames.Consume(static_cast<std::size_t>(wrote));
    inPassage_ += static_cast<std::size_t>(wrote);
    return 0;
  }

  UniqueFd read_;
  UniqueFd write_;
  std::size_t inPassage_ = 0;  // bytes in the pipe, not yet spliced out
};

}  // namespace

const WriteCalls SystemWriteCalls{SystemWritev, SystemWrite, SystemSplice, SystemPipe2};

int ChooseFrameWriter(const LinkPolicy& policy, std::unique_ptr<FrameWriter>& writer, const WriteCalls& calls) {
  if (policy.writeCopyBytes == 0) {
    writer = std::make_unique<VectorWriter>(calls);
    return 0;
  }
  int result = 0;
  if (policy.passageBytes != 0) {
    int ends[2];
    if (calls.pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      // The default size works too, in smaller buffers.
      (void)::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(policy.passageBytes));
      writer = std::make_unique<PassageWriter>(calls, policy.writeCopyBytes, ends);
      return 0;
    }
    result = -errno;
  }
  writer = std::make_unique<CopyWriter>(calls, policy.writeCopyBytes);
  return result;
}

}  // namespace qv::runner
