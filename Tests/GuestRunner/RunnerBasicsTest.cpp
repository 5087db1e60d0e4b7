// Attach, ping and single runs against a real runner on a real socket.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "RunnerHarness.h"

namespace {

constexpr std::uint32_t TagService = 0x636D6472;

class RunnerBasics : public ::testing::TestWithParam<const char*> {
 protected:
  ListeningRunner runner_{GetParam()};
  FrameClient Attached() {
    FrameClient client = FrameClient::Connect(runner_.SocketPath());
    EXPECT_EQ(client.Attach(), 0u);
    return client;
  }
};

TEST_P(RunnerBasics, PingIsAnsweredByAPongEchoingServiceAndUnitInAFrameOfItsOwn) {
  FrameClient client = Attached();
  for (std::uint32_t unit : {0u, 7u, 0xFFFFFFFFu}) {
    client.SendFrame(PingMessage(unit));
    Bytes frame;
    ASSERT_TRUE(client.ReadFrame(frame));
    ASSERT_EQ(frame.size(), 28u) << "the ping reads exactly 28 bytes";
    const std::vector<GuestMessageView> messages = SplitFrame(frame);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, qv::KindPong);
    EXPECT_EQ(messages[0].service, TagService);
    EXPECT_EQ(messages[0].unit, unit);
  }
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  std::string output;
  std::uint32_t exitCode;
};

TEST_P(RunnerBasics, ReportsExitStatusOrSignalAndCombinedOutput) {
  const std::vector<ExitCase> cases = {
      {"success", {"sh", "-c", "echo out; echo err >&2"}, "out\nerr\n", 0},
      {"three", {"sh", "-c", "exit 3"}, "", 3},
      {"255", {"sh", "-c", "exit 255"}, "", 255},
      {"terminated", {"sh", "-c", "kill -TERM $$"}, "", 128 + 15},
      {"segfault", {"sh", "-c", "kill -SEGV $$"}, "", 128 + 11},
      {"stdin is /dev/null", {"sh", "-c", "cat; readlink /proc/self/fd/0"}, "/dev/null\n", 0},
      {"arguments byte for byte, empty ones too", {"printf", "[%s]", "a b", "", "\xC3\xA9"}, "[a b][][\xC3\xA9]", 0},
  };
  FrameClient client = Attached();
  for (const ExitCase& test : cases) {
    SCOPED_TRACE(test.name);
    client.SendFrame(RunMessage(5, test.args));
    const RunResult result = client.CollectRun();
    EXPECT_EQ(result.output, test.output);
    EXPECT_EQ(result.exitCode, test.exitCode);
  }
}

TEST_P(RunnerBasics, ProgramThatCannotRunGetsOneLineAnd127Or126) {
  TempDir dir;
  const std::string plainFile = dir.Path() + "/not-executable";
  std::ofstream(plainFile) << "echo never\n";
  ::chmod(plainFile.c_str(), 0644);

  const std::vector<ExitCase> cases = {
      {"not found on PATH", {"qv-no-such-program", "x"},
       "cannot run 'qv-no-such-program': No such file or directory\n", 127},
      {"no such path", {dir.Path() + "/missing"},
       "cannot run '" + dir.Path() + "/missing': No such file or directory\n", 127},
      {"not executable", {plainFile}, "cannot run '" + plainFile + "': Permission denied\n", 126},
      {"a directory", {dir.Path()}, "cannot run '" + dir.Path() + "': Permission denied\n", 126},
      {"no program at all", {}, "cannot run: no program given\n", 127},
  };
  FrameClient client = Attached();
  for (const ExitCase& test : cases) {
    SCOPED_TRACE(test.name);
    client.SendFrame(RunMessage(2, test.args));
    const RunResult result = client.CollectRun();
    EXPECT_EQ(result.output, test.output);
    EXPECT_EQ(result.exitCode, test.exitCode);
  }
  // The link is still good after all that.
  client.SendFrame(PingMessage(2));
  EXPECT_EQ(client.ReadMessages().size(), 1u);
}

TEST_P(RunnerBasics, CannotRunLineLongerThanOneMessageIsSplitAcrossMessages) {
  const std::string name(8150, 'n');
  FrameClient client = Attached();
  client.SendFrame(RunMessage(2, {name}));
  const RunResult result = client.CollectRun();
  EXPECT_EQ(result.exitCode, 127u);
  EXPECT_EQ(result.output, "cannot run '" + name + "': File name too long\n");
  EXPECT_GE(result.messages, 3u);  // two pieces of text, then the exit
}

std::vector<const char*> RunnerBinaries() {
  std::vector<const char*> binaries{QV_GUEST_RUNNER};
#ifdef QV_GUEST_RUNNER_STATIC
  binaries.push_back(QV_GUEST_RUNNER_STATIC);
#endif
  return binaries;
}

INSTANTIATE_TEST_SUITE_P(Binaries, RunnerBasics, ::testing::ValuesIn(RunnerBinaries()),
                         [](const auto& info) { return info.index == 0 ? "Dynamic" : "Static"; });

}  // namespace
