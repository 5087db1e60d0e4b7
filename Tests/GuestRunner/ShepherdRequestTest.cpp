// The one request format of the shepherd launcher (ShepherdRequest.h), in
// this process over a socket pair: what the runner sends a spare or the
// factory arrives as it was sent, and whatever is not whole, not as its
// head counts, or not carrying its descriptors is refused with none of
// them left open.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Launch/PassDescriptors.h"
#include "Launch/ShepherdRequest.h"
#include "UniqueFd.h"

namespace {

using qv::UniqueFd;
using namespace qv::runner;

struct SocketPair {
  UniqueFd runner;
  UniqueFd helper;
  SocketPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    runner.Reset(ends[0]);
    helper.Reset(ends[1]);
  }
};

// A pipe whose read end tells, without blocking, whether every write end
// is closed (0) or one is still open somewhere (-EAGAIN).
struct WatchedPipe {
  UniqueFd read;
  UniqueFd write;
  WatchedPipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    read.Reset(ends[0]);
    write.Reset(ends[1]);
  }
  int ReadEnd() const {
    char byte = 0;
    const ssize_t got = ::read(read.Get(), &byte, 1);
    return got < 0 ? -errno : static_cast<int>(got);
  }
};

std::string Head(std::uint32_t args, std::uint32_t candidates) {
  const RequestHead head{args, candidates};
  return std::string(reinterpret_cast<const char*>(&head), sizeof head);
}

// Room as a spare has it.
struct SpareRoom {
  std::vector<char> bytes = std::vector<char>(MaxRequestBytes);
  std::vector<char*> strings = std::vector<char*>(MaxRequestStrings + 1);
  long Receive(int socket, ReceivedRequest& received) {
    return ReceiveRequest(socket, bytes.data(), bytes.size(), strings.data(), MaxRequestStrings,
                          RunRequestDescriptors, received);
  }
};

TEST(ShepherdRequest, ARunArrivesAsSentWithItsPipes) {
  const std::vector<std::string> candidates = {"/usr/local/bin/prog", "/usr/bin/prog"};
  const std::vector<std::string> args = {"prog", "", "two words"};
  std::string bytes;
  ASSERT_EQ(EncodeRequest(candidates, args, bytes), 0);
  SocketPair pair;
  WatchedPipe output;
  WatchedPipe status;
  const int fds[] = {output.write.Get(), status.write.Get()};
  ASSERT_EQ(SendRequest(pair.runner.Get(), bytes, fds, RunRequestDescriptors), 0);
  SpareRoom room;
  ReceivedRequest received;
  ASSERT_EQ(room.Receive(pair.helper.Get(), received), static_cast<long>(bytes.size()));
  EXPECT_EQ(received.head.candidates, candidates.size());
  EXPECT_EQ(received.head.args, args.size());
  ASSERT_EQ(received.count, candidates.size() + args.size());
  std::vector<std::string> strings(received.strings, received.strings + received.count);
  std::vector<std::string> sent = candidates;
  sent.insert(sent.end(), args.begin(), args.end());
  EXPECT_EQ(strings, sent);
  // The descriptors that came are the pipes' write ends, in their order.
  for (int i = 0; i < RunRequestDescriptors; ++i) {
    ASSERT_EQ(::write(received.fds[i], "x", 1), 1);
    ::close(received.fds[i]);
  }
  char byte = 0;
  EXPECT_EQ(::read(output.read.Get(), &byte, 1), 1);
  EXPECT_EQ(::read(status.read.Get(), &byte, 1), 1);
}

TEST(ShepherdRequest, ASpareRequestCarriesOnlyItsSocketAndTheEndIsTold) {
  std::string bytes;
  ASSERT_EQ(EncodeRequest({}, {}, bytes), 0);
  SocketPair pair;
  WatchedPipe socket;  // stands in for the spare's socket
  const int fd = socket.write.Get();
  ASSERT_EQ(SendRequest(pair.runner.Get(), bytes, &fd, SpareRequestDescriptors), 0);
  char room[sizeof(RequestHead) + 1];
  ReceivedRequest received;
  ASSERT_EQ(ReceiveRequest(pair.helper.Get(), room, sizeof room, nullptr, 0, SpareRequestDescriptors, received),
            static_cast<long>(sizeof(RequestHead)));
  EXPECT_EQ(received.count, 0u);
  ::close(received.fds[0]);
  pair.runner.Reset();
  EXPECT_EQ(ReceiveRequest(pair.helper.Get(), room, sizeof room, nullptr, 0, SpareRequestDescriptors, received), 0);
}

TEST(ShepherdRequest, WhatCannotBeSentWholeIsNotEncoded) {
  struct EncodeCase {
    const char* name;
    std::vector<std::string> args;
    int result;
  };
  const std::vector<EncodeCase> cases = {
      {"a NUL inside an argument", {"prog", std::string("a\0b", 3)}, -EINVAL},
      {"longer than a request", {"prog", std::string(MaxRequestBytes, 'x')}, -E2BIG},
      {"more strings than a spare has room for", std::vector<std::string>(MaxRequestStrings + 1), -E2BIG},
      {"exactly as many strings as fit", std::vector<std::string>(MaxRequestStrings - 1), 0},
  };
  for (const EncodeCase& test : cases) {
    SCOPED_TRACE(test.name);
    std::string bytes;
    EXPECT_EQ(EncodeRequest({"/bin/prog"}, test.args, bytes), test.result);
  }
}

TEST(ShepherdRequest, AMalformedRequestIsRefusedAndItsDescriptorsClosed) {
  struct ReceiveCase {
    const char* name;
    std::string bytes;
    int descriptors;  // sent with it
  };
  const std::vector<ReceiveCase> cases = {
      {"shorter than its head", Head(1, 0).substr(0, 5), 2},
      {"a string without its NUL", Head(1, 0) + "prog", 2},
      {"fewer strings than its head counts", Head(2, 1) + std::string("/bin/prog\0prog\0", 15), 2},
      {"more strings than its head counts", Head(1, 0) + std::string("prog\0extra\0", 11), 2},
      {"one descriptor short", Head(1, 0) + std::string("prog\0", 5), 1},
      {"one descriptor too many", Head(1, 0) + std::string("prog\0", 5), 3},
  };
  for (const ReceiveCase& test : cases) {
    SCOPED_TRACE(test.name);
    SocketPair pair;
    std::vector<WatchedPipe> pipes(static_cast<std::size_t>(test.descriptors));
    std::vector<int> fds;
    for (const WatchedPipe& pipe : pipes) {
      fds.push_back(pipe.write.Get());
    }
    ASSERT_TRUE(SendWithDescriptors(pair.runner.Get(), test.bytes.data(), test.bytes.size(), fds.data(),
                                    test.descriptors));
    for (WatchedPipe& pipe : pipes) {
      pipe.write.Reset();  // the copy in flight is the only write end left
    }
    SpareRoom room;
    ReceivedRequest received;
    EXPECT_EQ(room.Receive(pair.helper.Get(), received), -EPROTO);
    for (const WatchedPipe& pipe : pipes) {
      EXPECT_EQ(pipe.ReadEnd(), 0) << "a descriptor of the refused request stayed open";
    }
  }
}

TEST(ShepherdRequest, AReceiverWithNoRoomForStringsRefusesARun) {
  std::string bytes;
  ASSERT_EQ(EncodeRequest({"/bin/prog"}, {"prog"}, bytes), 0);
  SocketPair pair;
  WatchedPipe socket;
  const int fd = socket.write.Get();
  ASSERT_EQ(SendRequest(pair.runner.Get(), bytes, &fd, SpareRequestDescriptors), 0);
  socket.write.Reset();
  char room[sizeof(RequestHead) + 1];  // the factory's: cuts the run short
  ReceivedRequest received;
  EXPECT_EQ(ReceiveRequest(pair.helper.Get(), room, sizeof room, nullptr, 0, SpareRequestDescriptors, received),
            -EPROTO);
  EXPECT_EQ(socket.ReadEnd(), 0);
}

}  // namespace
