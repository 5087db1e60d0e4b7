// The output queue of one guest link, in this process: how messages and a
// command's output become frames (bounds, the largest frame, order, text
// held back at NULs) and how frames reach the link through each writer when
// the descriptor takes a few bytes at a time or fails. The link is one end
// of a socket pair; the other end is read back and cut into frames and
// messages here, by its own small parser.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Links/FrameQueue.h"
#include "UniqueFd.h"

namespace {

using qv::UniqueFd;
using qv::runner::Frame;
using qv::runner::FramePool;
using qv::runner::FrameQueue;
using qv::runner::LinkPolicy;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t FrameBytes = sizeof(Frame);
constexpr std::size_t Unlimited = std::numeric_limits<std::size_t>::max();

// What the writers' system calls do in these tests: take at most `budget`
// bytes a call, and fail the chosen call `times` times with `error`.
enum class Call { None, Writev, Write, Splice, Pipe2 };
struct Seam {
  std::size_t budget = Unlimited;
  Call failing = Call::None;
  int error = 0;
  int times = 0;
};
Seam seam;

bool Fails(Call call) {
  if (seam.failing != call || seam.times == 0) {
    return false;
  }
  --seam.times;
  errno = seam.error;
  return true;
}

ssize_t SeamWritev(int fd, const iovec* vectors, int count) {
  if (Fails(Call::Writev)) {
    return -1;
  }
  std::vector<iovec> clipped;
  std::size_t left = seam.budget;
  for (int i = 0; i < count && left > 0; ++i) {
    clipped.push_back({vectors[i].iov_base, std::min(left, vectors[i].iov_len)});
    left -= clipped.back().iov_len;
  }
  return ::writev(fd, clipped.data(), static_cast<int>(clipped.size()));
}

ssize_t SeamWrite(int fd, const void* bytes, std::size_t size) {
  return Fails(Call::Write) ? -1 : ::write(fd, bytes, std::min(size, seam.budget));
}

ssize_t SeamSplice(int from, loff_t* fromOffset, int to, loff_t* toOffset, std::size_t size, unsigned flags) {
  return Fails(Call::Splice) ? -1 : ::splice(from, fromOffset, to, toOffset, std::min(size, seam.budget), flags);
}

int SeamPipe2(int ends[2], int flags) { return Fails(Call::Pipe2) ? -1 : ::pipe2(ends, flags); }

const qv::runner::WriteCalls SeamCalls{SeamWritev, SeamWrite, SeamSplice, SeamPipe2};

// The three writers: a socket's, a device's copies in a small buffer (so a
// copy ends inside frames), and the same with a pipe to splice through;
// and the device's own.
struct WriterCase {
  const char* name;
  LinkPolicy policy;
};
const std::vector<WriterCase> Writers = {
    {"writev", qv::runner::SocketPolicy},
    {"copies", LinkPolicy{"copies", true, false, false, 100, 0}},
    {"passage", LinkPolicy{"passage", true, false, false, 100, 4096}},
    {"device", qv::runner::DevicePolicy},
};

// A message of `size` bytes whose header says so and whose body is counted
// up from `seed`, so that a byte out of place shows.
Bytes Message(std::uint32_t unit, std::uint32_t size, std::uint8_t seed) {
  Bytes message(size);
  for (std::uint32_t i = qv::HeaderBytes; i < size; ++i) {
    message[i] = static_cast<std::uint8_t>(seed + i);
  }
  qv::StoreWord(message.data(), qv::OffsetTag, qv::TagGuest);
  qv::StoreWord(message.data(), qv::OffsetUnit, unit);
  qv::StoreWord(message.data(), qv::OffsetPayloadLength, size - qv::HeaderBytes);
  qv::StoreWord(message.data(), qv::OffsetKind, qv::KindPong);  // anything but output
  return message;
}

// Text without NULs unless asked, counted up so that order shows.
std::string Text(std::size_t size, char first = 'a') {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>(first + i % 26);
  }
  return text;
}

// What the host reads, cut as the host cuts it: frames of whole messages,
// and runs of output messages of one unit taken together as one text.
struct Received {
  std::vector<std::uint32_t> frameLengths;
  std::vector<Bytes> messages;  // other than output
  std::vector<std::string> items;  // "m<index>" for a message, "<unit>:<text>" for output
};

testing::AssertionResult Parse(const Bytes& wire, Received& got) {
  std::size_t at = 0;
  std::uint32_t outputUnit = 0;
  bool inOutput = false;
  while (at < wire.size()) {
    if (wire.size() - at < qv::runner::FrameLengthBytes) {
      return testing::AssertionFailure() << "a torn length word at " << at;
    }
    const std::uint32_t length = qv::LoadWord(wire.data(), static_cast<std::uint32_t>(at));
    at += qv::runner::FrameLengthBytes;
    if (length > qv::MaxMessageBytes || length > wire.size() - at) {
      return testing::AssertionFailure() << "a frame of " << length << " at " << at;
    }
    got.frameLengths.push_back(length);
    const std::uint8_t* body = wire.data() + at;
    for (std::size_t in = 0; in < length;) {
      if (length - in < qv::HeaderBytes || qv::MessageSize(body + in) > length - in) {
        return testing::AssertionFailure() << "a message cut by its frame's end at " << at + in;
      }
      const auto size = static_cast<std::size_t>(qv::MessageSize(body + in));
      const std::uint8_t* message = body + in;
      const std::uint32_t unit = qv::LoadWord(message, qv::OffsetUnit);
      if (qv::LoadWord(message, qv::OffsetKind) == qv::KindOutput) {
        const std::uint32_t text = qv::LoadWord(message, qv::OffsetOutputLength);
        if (qv::OutputMessageMinBytes + text != size || text == 0) {
          return testing::AssertionFailure() << "an output message of " << size << " says " << text;
        }
        if (!inOutput || unit != outputUnit) {
          got.items.push_back(std::to_string(unit) + ":");
        }
        got.items.back().append(reinterpret_cast<const char*>(message) + qv::OffsetOutputText, text);
        inOutput = true;
        outputUnit = unit;
      } else {
        got.items.push_back("m" + std::to_string(got.messages.size()));
        got.messages.emplace_back(message, message + size);
        inOutput = false;
      }
      in += size;
    }
    at += length;
  }
  return testing::AssertionSuccess();
}

// One link: the queue, its end of a socket pair and the host's end, and a
// pipe standing for a command's output.
class FrameQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    seam = Seam{};
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    link_.Reset(pair[0]);
    host_.Reset(pair[1]);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    commandOut_.Reset(ends[0]);
    commandIn_.Reset(ends[1]);
    ASSERT_GT(::fcntl(commandIn_.Get(), F_SETPIPE_SZ, 1 << 20), 0);
  }

  void Use(const LinkPolicy& policy) { ASSERT_EQ(queue_.WriteFor(policy, SeamCalls), 0); }

  void Append(const Bytes& message, bool alone = false) {
    queue_.Append(message.data(), static_cast<std::uint32_t>(message.size()), alone);
  }

  void CommandWrites(const std::string& text) {
    ASSERT_EQ(::write(commandIn_.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  int ReadOutput(std::uint32_t unit, std::size_t maxBytes) {
    return queue_.ReadOutput(commandOut_.Get(), unit, maxBytes);
  }

  // What the host has been sent so far.
  void Drain() {
    std::uint8_t buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(host_.Get(), buffer, sizeof buffer)) > 0) {
      wire_.insert(wire_.end(), buffer, buffer + got);
    }
  }

  // Flushes as the loop does, the host reading between, until all is out.
  void FlushAll() {
    for (int turns = 0; !queue_.Empty() && !HasFatalFailure(); ++turns) {
      ASSERT_LT(turns, 1 << 22) << "the queue never empties";
      ASSERT_EQ(queue_.Flush(link_.Get()), 0);
      Drain();
    }
    Drain();
  }

  Received Sent() {
    Received got;
    EXPECT_TRUE(Parse(wire_, got));
    return got;
  }

  FramePool pool_;
  FrameQueue queue_{pool_};
  UniqueFd link_, host_, commandOut_, commandIn_;
  Bytes wire_;
};

// A message joins the open tail frame exactly while it fits; a message
// queued alone has a frame to itself, which nothing joins.
TEST_F(FrameQueueTest, MessagesJoinTheTailFrameOnlyWhileTheyFitAndNeverOneQueuedAlone) {
  struct Queued {
    std::uint32_t size;
    bool alone;
  };
  struct BoundCase {
    const char* name;
    std::vector<Queued> queued;
    std::vector<std::uint32_t> frames;  // the lengths the host reads
  };
  const std::uint32_t most = qv::MaxMessageBytes;
  const std::vector<BoundCase> cases = {
      {"two that fill a frame exactly", {{100, false}, {most - 100, false}}, {most}},
      {"one byte too many", {{100, false}, {most - 99, false}}, {100, most - 99}},
      {"the largest message, alone", {{most, true}}, {most}},
      {"the largest message, then a small one", {{most, false}, {28, false}}, {most, 28}},
      {"nothing joins one alone", {{28, true}, {28, false}}, {28, 28}},
      {"one alone joins nothing", {{28, false}, {28, true}, {28, false}}, {28, 28, 28}},
      {"small ones travel together", {{28, false}, {32, false}, {28, false}}, {88}},
  };
  for (const BoundCase& test : cases) {
    SCOPED_TRACE(test.name);
    wire_.clear();
    for (std::size_t i = 0; i < test.queued.size(); ++i) {
      Append(Message(static_cast<std::uint32_t>(i), test.queued[i].size, static_cast<std::uint8_t>(i)),
             test.queued[i].alone);
    }
    EXPECT_EQ(queue_.PendingBytes(), test.frames.size() * FrameBytes);
    FlushAll();
    const Received got = Sent();
    EXPECT_EQ(got.frameLengths, test.frames);
    ASSERT_EQ(got.messages.size(), test.queued.size());
    for (std::size_t i = 0; i < test.queued.size(); ++i) {
      EXPECT_EQ(got.messages[i], Message(static_cast<std::uint32_t>(i), test.queued[i].size, static_cast<std::uint8_t>(i)));
    }
  }
}

// One read of a command's output takes at most the frames that maxBytes
// rounds up to (at least one, at most ReadFrames), each filled to the
// largest frame, whatever the pipe holds.
TEST_F(FrameQueueTest, OneReadOfOutputFillsNoMoreFramesThanItsBoundRoundsUpTo) {
  struct ReadCase {
    std::size_t maxBytes;
    std::size_t frames;
  };
  const std::vector<ReadCase> cases = {
      {1, 1},
      {FrameBytes - 1, 1},
      {FrameBytes, 1},
      {FrameBytes + 1, 2},
      {5 * FrameBytes, 5},
      {Unlimited / 2, qv::runner::ReadFrames},
  };
  const std::string text = Text((qv::runner::ReadFrames + 2) * qv::runner::MaxOutputText);
  for (const ReadCase& test : cases) {
    SCOPED_TRACE(test.maxBytes);
    wire_.clear();
    CommandWrites(text);
    const int got = ReadOutput(7, test.maxBytes);
    EXPECT_EQ(got, static_cast<int>(test.frames * qv::runner::MaxOutputText));
    EXPECT_EQ(queue_.PendingBytes(), test.frames * FrameBytes);
    FlushAll();
    const Received sent = Sent();
    EXPECT_EQ(sent.frameLengths, std::vector<std::uint32_t>(test.frames, qv::MaxMessageBytes));
    ASSERT_EQ(sent.items.size(), 1u);
    EXPECT_EQ(sent.items[0], "7:" + text.substr(0, static_cast<std::size_t>(got)));
    std::uint8_t rest[1 << 16];
    while (::read(commandOut_.Get(), rest, sizeof rest) > 0) {
    }
  }
}

TEST_F(FrameQueueTest, ReadOutputTellsBytesTheEndAndAnEmptyPipeInErrno) {
  EXPECT_EQ(ReadOutput(1, FrameBytes), -EAGAIN);
  CommandWrites("abc");
  EXPECT_EQ(ReadOutput(1, FrameBytes), 3);
  commandIn_.Reset();
  EXPECT_EQ(ReadOutput(1, FrameBytes), 0);
  EXPECT_EQ(queue_.PendingBytes(), FrameBytes);  // nothing more than the text's frame
  EXPECT_EQ(ReadOutput(1, FrameBytes), 0);
  EXPECT_EQ(queue_.ReadOutput(-1, 1, FrameBytes), -EBADF);
}

// Whatever the writer and however few bytes the link takes a call, the host
// reads every frame whole, in the order queued: output read into the open
// tail after a message, frames alone between, and messages appended while
// the frame they would join is half on the wire.
TEST_F(FrameQueueTest, FramesLeaveInTheOrderQueuedThroughEveryWriterAtAnyWriteSize) {
  const std::vector<std::size_t> budgets = {1, 3, 7, 100, 4096, Unlimited};
  const std::string first = Text(20000, 'a');
  const std::string second = Text(9000, 'A');
  const std::vector<std::string> expected = {
      "m0", "1:" + first, "m1", "m2", "2:" + second, "m3", "m4", "m5", "1:xyz", "m6"};
  for (const WriterCase& writer : Writers) {
    for (const std::size_t budget : budgets) {
      SCOPED_TRACE(std::string(writer.name) + " taking " + std::to_string(budget));
      seam.budget = budget;
      wire_.clear();
      FramePool pool;
      FrameQueue queue(pool);
      ASSERT_EQ(queue.WriteFor(writer.policy, SeamCalls), 0);
      const auto append = [&](std::uint32_t unit, std::uint32_t size, bool alone) {
        const Bytes message = Message(unit, size, static_cast<std::uint8_t>(unit));
        queue.Append(message.data(), size, alone);
      };
      const auto flushOnce = [&] {
        ASSERT_EQ(queue.Flush(link_.Get()), 0);
        Drain();
      };
      append(0, 40, false);
      flushOnce();  // a few bytes: the output must not join its frame now
      CommandWrites(first);
      ASSERT_EQ(queue.ReadOutput(commandOut_.Get(), 1, Unlimited / 2), static_cast<int>(first.size()));
      append(1, 28, true);
      flushOnce();
      append(2, 3000, false);
      CommandWrites(second);
      ASSERT_EQ(queue.ReadOutput(commandOut_.Get(), 2, Unlimited / 2), static_cast<int>(second.size()));
      flushOnce();
      append(3, 32, false);
      flushOnce();
      append(4, 32, false);  // joins 3's frame unless part of it is out
      flushOnce();
      append(5, 28, false);
      CommandWrites("xyz");
      ASSERT_EQ(queue.ReadOutput(commandOut_.Get(), 1, FrameBytes), 3);
      append(6, 8000, false);
      for (int turns = 0; !queue.Empty() && !HasFatalFailure(); ++turns) {
        ASSERT_LT(turns, 1 << 22);
        flushOnce();
      }
      const Received got = Sent();
      EXPECT_EQ(got.items, expected);
      ASSERT_EQ(got.messages.size(), 7u);
      const std::vector<std::uint32_t> sizes = {40, 28, 3000, 32, 32, 28, 8000};
      for (std::uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(got.messages[i], Message(i, sizes[i], static_cast<std::uint8_t>(i))) << "m" << i;
      }
    }
  }
}

// Text a NUL would cut short on the host: split at each NUL, the NULs
// dropped, every other byte kept in order.
TEST_F(FrameQueueTest, OutputIsSplitAtEveryNulAndTheNulsDropped) {
  struct NulCase {
    const char* name;
    std::string text;
    std::vector<std::string> messages;
  };
  using namespace std::string_literals;
  const std::vector<NulCase> cases = {
      {"inside", "ab\0cd"s, {"ab", "cd"}},
      {"leading and trailing", "\0ab\0"s, {"ab"}},
      {"in a row", "ab\0\0\0cd"s, {"ab", "cd"}},
      {"nothing else", "\0\0\0"s, {}},
  };
  for (const NulCase& test : cases) {
    SCOPED_TRACE(test.name);
    wire_.clear();
    CommandWrites(test.text);
    EXPECT_EQ(ReadOutput(3, 4 * FrameBytes), static_cast<int>(test.text.size()));
    EXPECT_FALSE(queue_.Holding());
    FlushAll();
    Received got;
    ASSERT_TRUE(Parse(wire_, got));
    // Each message its own item: unit 3's runs are told apart by cutting
    // the wire per message.
    std::vector<std::string> texts;
    for (std::size_t at = 0; at < wire_.size();) {
      const std::uint32_t length = qv::LoadWord(wire_.data(), static_cast<std::uint32_t>(at));
      for (std::size_t in = 4; in < 4 + length;) {
        const std::uint8_t* message = wire_.data() + at + in;
        texts.emplace_back(reinterpret_cast<const char*>(message) + qv::OffsetOutputText,
                           qv::LoadWord(message, qv::OffsetOutputLength));
        in += static_cast<std::size_t>(qv::MessageSize(message));
      }
      at += 4 + length;
    }
    EXPECT_EQ(texts, test.messages);
  }
}

// Text dense with NULs costs a header per NUL, so it is framed only up to
// the bound and held; while held the command's pipe is not read, and the
// held text goes out first, in order.
TEST_F(FrameQueueTest, TextDenseWithNulsIsFramedOnlyUpToTheBoundAndHeldUntilTheQueueHasRoom) {
  std::string dense;
  for (std::size_t i = 0; i < 60000; ++i) {
    dense += static_cast<char>('a' + i % 26);
    dense += '\0';
  }
  CommandWrites(dense);
  CommandWrites("after");  // must wait behind what is held
  const std::size_t bound = 4 * FrameBytes;
  const auto unread = [&] {
    int bytes = -1;
    EXPECT_EQ(::ioctl(commandOut_.Get(), FIONREAD, &bytes), 0);
    return bytes;
  };
  ASSERT_GT(ReadOutput(5, bound), 0);
  ASSERT_TRUE(queue_.Holding());
  EXPECT_GE(queue_.PendingBytes(), bound);  // framed as far as it may
  EXPECT_LT(queue_.PendingBytes(), bound + FrameBytes);
  int heldTurns = 0;
  for (int turns = 0;; ++turns) {
    ASSERT_LT(turns, 10000);
    ASSERT_NO_FATAL_FAILURE(FlushAll());
    const bool holding = queue_.Holding();
    const int before = unread();
    const int got = ReadOutput(5, bound);
    if (holding) {
      ++heldTurns;
      EXPECT_EQ(unread(), before) << "read the pipe while text was held";
      EXPECT_GT(got, 0);
    }
    if (got == -EAGAIN) {
      break;
    }
    ASSERT_GT(got, 0);
    EXPECT_LT(queue_.PendingBytes(), bound + FrameBytes);
  }
  EXPECT_GT(heldTurns, 10);
  std::string expected;
  for (const char c : dense) {
    if (c != '\0') {
      expected += c;
    }
  }
  EXPECT_EQ(Sent().items, std::vector<std::string>{"5:" + expected + "after"});
}

// A descriptor's refusals: an interrupted write is tried again, a full one
// waited for, any other failure told as its -errno; through every writer's
// own calls.
TEST_F(FrameQueueTest, FlushRetriesAnInterruptWaitsOnAFullLinkAndTellsAFailure) {
  struct FailCase {
    const char* name;
    const LinkPolicy& policy;
    Call call;
    int error;
    int flush;      // what Flush returns
    bool allSent;   // by that one Flush
  };
  const LinkPolicy& socket = qv::runner::SocketPolicy;
  const LinkPolicy& device = qv::runner::DevicePolicy;
  const std::vector<FailCase> cases = {
      {"writev interrupted", socket, Call::Writev, EINTR, 0, true},
      {"writev full", socket, Call::Writev, EAGAIN, 0, false},
      {"writev failed", socket, Call::Writev, EPIPE, -EPIPE, false},
      {"copy interrupted", device, Call::Write, EINTR, 0, true},
      {"copy full", device, Call::Write, EAGAIN, 0, false},
      {"copy failed", device, Call::Write, ECONNRESET, -ECONNRESET, false},
      {"splice interrupted", device, Call::Splice, EINTR, 0, true},
      {"splice full", device, Call::Splice, EAGAIN, 0, false},
      {"splice failed", device, Call::Splice, EIO, -EIO, false},
      {"passage refused", device, Call::Writev, EAGAIN, -EIO, false},
  };
  for (const FailCase& test : cases) {
    SCOPED_TRACE(test.name);
    seam = Seam{};
    wire_.clear();
    FramePool pool;
    FrameQueue queue(pool);
    ASSERT_EQ(queue.WriteFor(test.policy, SeamCalls), 0);
    // A frame to copy, then more than a copy's worth for the device's pipe.
    const Bytes small = Message(1, 28, 1);
    queue.Append(small.data(), 28, true);
    if (test.call != Call::Write) {
      for (std::uint32_t i = 0; i < 6; ++i) {
        const Bytes large = Message(2 + i, qv::MaxMessageBytes, static_cast<std::uint8_t>(i));
        queue.Append(large.data(), qv::MaxMessageBytes, false);
      }
      queue.Append(small.data(), 28, true);
    }
    seam.failing = test.call;
    seam.error = test.error;
    seam.times = 1;
    EXPECT_EQ(queue.Flush(link_.Get()), test.flush);
    EXPECT_EQ(seam.times, 0) << "the failing call was never made";
    EXPECT_EQ(queue.Empty(), test.allSent);
    if (test.flush == 0) {
      EXPECT_EQ(queue.Flush(link_.Get()), 0);
      EXPECT_TRUE(queue.Empty());
      Drain();
      Received got;
      EXPECT_TRUE(Parse(wire_, got));
      EXPECT_EQ(got.messages.size(), test.call == Call::Write ? 1u : 8u);
    }
  }
}

// A device that cannot have its pipe copies everything, and says why.
TEST_F(FrameQueueTest, ADeviceWithoutItsPipeCopiesEverythingAndTellsWhy) {
  seam.failing = Call::Pipe2;
  seam.error = EMFILE;
  seam.times = 1;
  ASSERT_EQ(queue_.WriteFor(qv::runner::DevicePolicy, SeamCalls), -EMFILE);
  const std::string text = Text(100000);
  CommandWrites(text);
  ASSERT_EQ(ReadOutput(9, Unlimited / 2), static_cast<int>(text.size()));
  seam.failing = Call::Splice;  // a splice now would be a fault
  seam.error = EINVAL;
  seam.times = 1000;
  FlushAll();
  EXPECT_EQ(Sent().items, std::vector<std::string>{"9:" + text});
}

// A cleared queue is empty, even with bytes still in the device's pipe,
// and none of them reach the next host.
TEST_F(FrameQueueTest, ClearForgetsWhatThePipeStillCarries) {
  Use(qv::runner::DevicePolicy);
  CommandWrites(Text(50000));
  ASSERT_EQ(ReadOutput(9, Unlimited / 2), 50000);
  seam.failing = Call::Splice;
  seam.error = EAGAIN;
  seam.times = 1;
  ASSERT_EQ(queue_.Flush(link_.Get()), 0);
  ASSERT_FALSE(queue_.Empty());
  queue_.Clear();
  EXPECT_TRUE(queue_.Empty());
  EXPECT_EQ(queue_.PendingBytes(), 0u);
  const std::string next = Text(40000, 'A');
  CommandWrites(next);
  ASSERT_EQ(ReadOutput(4, Unlimited / 2), 40000);
  FlushAll();
  EXPECT_EQ(Sent().items, std::vector<std::string>{"4:" + next});
}

}  // namespace
