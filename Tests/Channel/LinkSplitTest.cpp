// The platform's guest link reassembling the guest's frames from a socket
// that delivers them in pieces: the attach answer and a pong, split in two at
// every byte and sent byte by byte, must still attach and answer the ping.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "GuestEndpoint.h"
#include "NothingLeftOpen.h"
#include "TempDir.h"
#include "Win32Standin/StandinControl.h"
#include "exports/VMCommand.h"

namespace {

constexpr std::uint32_t Target = 6;
constexpr std::uint32_t Unit = 2;
constexpr auto PieceGap = std::chrono::microseconds(500);

// What the guest sends for an attach and one ping, as one stream.
Bytes AnswerAndPong() {
  Bytes stream = Framed(Answer(0));
  const Bytes pong = Framed(WithWord(GuestPong(), 12, Unit));
  stream.insert(stream.end(), pong.begin(), pong.end());
  return stream;
}

// Once the host's attach record is in, sends `stream` in pieces ending at
// each of `ends`; the pong waits in the link for the ping that follows.
Endpoint::Script SendInPieces(Bytes stream, std::vector<std::size_t> ends) {
  return [stream, ends](int fd) {
    if (!ReadFrame(fd)) {
      return;
    }
    std::size_t sent = 0;
    for (std::size_t end : ends) {
      WriteAll(fd, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(sent),
                         stream.begin() + static_cast<std::ptrdiff_t>(end)));
      sent = end;
      std::this_thread::sleep_for(PieceGap);
    }
    while (ReadFrame(fd)) {
    }
  };
}

class LinkSplit : public ::testing::Test {
 protected:
  void AttachAndPing(const std::vector<std::size_t>& ends, const std::string& how) {
    SCOPED_TRACE(how);
    {
      Endpoint endpoint(dir.path(), Target, SendInPieces(AnswerAndPong(), ends));
      void* handle = CommandAttach(Target, Unit);
      ASSERT_NE(handle, nullptr) << "attach failed with " << GetLastError();
      EXPECT_EQ(CommandPing(handle, Unit), 0u);
      CloseHandle(handle);
    }
    leftOpen.Check(how);
  }

  HypervisorDir dir;
  NothingLeftOpen leftOpen;
};

TEST_F(LinkSplit, AnswerAndPongSplitInTwoAtEveryByte) {
  const std::size_t size = AnswerAndPong().size();
  for (std::size_t split = 1; split < size; ++split) {
    AttachAndPing({split, size}, "split at " + std::to_string(split));
    if (HasFailure()) {
      break;  // one position's report says it; dozens more would bury it
    }
  }
}

TEST_F(LinkSplit, AnswerAndPongByteByByte) {
  std::vector<std::size_t> ends;
  for (std::size_t end = 1; end <= AnswerAndPong().size(); ++end) {
    ends.push_back(end);
  }
  AttachAndPing(ends, "byte by byte");
}

}  // namespace
