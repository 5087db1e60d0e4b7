// A get helper's output stream, in this process: escaped data spliced into
// a pipe from slots of its own arrives as it was sent, even when the pipe
// holds more than the slots do (a slot still held is not escaped into
// again, its data written as a copy instead); output that is no pipe is
// written; a reader that went is EPIPE.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ByteEscape.h"
#include "Operations/EscapedOutput.h"
#include "UniqueFd.h"

namespace {

using qv::UniqueFd;
using qv::runner::EscapedOutput;
using Bytes = std::vector<std::uint8_t>;

// Data of send `n`: its own bytes, with NULs and escape bytes among them.
Bytes SendData(std::size_t n, std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<std::uint8_t>((i * 7 + n * 13) % 256);
  }
  return data;
}

Bytes Escaped(const Bytes& data) {
  Bytes out(2 * data.size());
  std::size_t consumed = 0;
  out.resize(qv::transfer::EscapeSome(data.data(), data.size(), out.data(), out.size(), consumed));
  return out;
}

Bytes ReadAll(int fd) {
  Bytes all;
  std::uint8_t chunk[65536];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) {
    all.insert(all.end(), chunk, chunk + got);
  }
  return all;
}

// Sends a record and `sends` pieces of data, every one still in the
// output when the last goes: what the reader then finds, and what it
// should find.
struct Sent {
  Bytes expected;
  std::uint64_t spliced = 0;
};

Sent SendAll(int fd, std::size_t sends) {
  EscapedOutput out(fd);
  Sent sent;
  const std::string record = "\x01mF 1 644\n";
  EXPECT_EQ(out.SendRaw(record.data(), record.size()), 0);
  sent.expected.assign(record.begin(), record.end());
  for (std::size_t n = 0; n < sends; ++n) {
    const Bytes data = SendData(n, EscapedOutput::DataBytes);
    EXPECT_EQ(out.SendEscaped(data.data(), data.size()), 0) << "send " << n;
    const Bytes escaped = Escaped(data);
    sent.expected.insert(sent.expected.end(), escaped.begin(), escaped.end());
  }
  sent.spliced = out.Spliced();
  return sent;
}

TEST(EscapedOutput, WhatIsSplicedIntoAPipeArrivesAsSentWhileThePipeStillHoldsIt) {
  // A pipe larger than the slots, never read until every send is in: each
  // slot is still held when its turn comes again.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  const int size = ::fcntl(writeEnd.Get(), F_SETPIPE_SZ, 1 << 20);
  if (size < (1 << 20)) {
    GTEST_SKIP() << "no pipe of 1 MiB here";
  }
  const std::size_t sends = EscapedOutput::Slots + 4;  // about 0.8 MiB escaped: all of it fits
  const Sent sent = SendAll(writeEnd.Get(), sends);
  writeEnd.Reset();
  EXPECT_TRUE(ReadAll(readEnd.Get()) == sent.expected) << "the reader found other bytes than were sent";
  EXPECT_EQ(sent.spliced, EscapedOutput::Slots) << "each slot is spliced once, the sends after it are copies";
}

TEST(EscapedOutput, OutputThatIsNoPipeIsWritten) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  const int buffer = 4 << 20;
  ::setsockopt(writer.Get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(reader.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  Bytes got;
  std::thread drain([&] { got = ReadAll(reader.Get()); });
  const Sent sent = SendAll(writer.Get(), 3);
  writer.Reset();
  drain.join();
  EXPECT_TRUE(got == sent.expected);
  EXPECT_EQ(sent.spliced, 0u);
}

TEST(EscapedOutput, AReaderThatWentIsEpipeOnEitherWay) {
  std::signal(SIGPIPE, SIG_IGN);
  for (const bool pipe : {true, false}) {
    int ends[2];
    ASSERT_EQ(pipe ? ::pipe2(ends, O_CLOEXEC) : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd writeEnd(ends[1]);
    ::close(ends[0]);
    EscapedOutput out(writeEnd.Get());
    const Bytes data = SendData(0, 100);
    EXPECT_EQ(out.SendEscaped(data.data(), data.size()), -EPIPE) << (pipe ? "a pipe" : "a socket");
  }
}

}  // namespace
