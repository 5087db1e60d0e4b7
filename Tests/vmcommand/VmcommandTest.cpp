// vmcommand end to end: real vmcommand processes through the library and the
// platform's guest link to real runners (a private one, or one the test
// starts), plus a scripted endpoint for answers no runner gives.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "CliProcess.h"
#include "GuestEndpoint.h"
#include "RunnerHarness.h"

namespace {

constexpr const char* LocalNotice = "has no guest endpoint; running the command on a private local qv-guest-runner";

std::string Sequence(int first, int last) {
  std::string text;
  for (int n = first; n <= last; ++n) {
    text += std::to_string(n) + "\n";
  }
  return text;
}

std::string HostCommandOutput(const char* command) {
  std::string text;
  FILE* pipe = ::popen(command, "r");
  char buffer[4096];
  for (std::size_t got; pipe != nullptr && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    text.append(buffer, got);
  }
  if (pipe != nullptr) {
    ::pclose(pipe);
  }
  return text;
}

class Vmcommand : public ::testing::Test {
 protected:
  TempDir hypervisor_;  // empty: no target has an endpoint unless a test makes one
  std::string Socket(int target) const { return hypervisor_.Path() + "/" + std::to_string(target) + ".sock"; }
};

struct RunCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  int exitCode;
};

TEST_F(Vmcommand, RunOnAPrivateRunnerPrintsOutputAndExitsWithTheGuestsCode) {
  const std::vector<RunCase> cases = {
      {"output and 0", {"run", "--", "sh", "-c", "echo out; echo err >&2"}, "out\nerr\n", 0},
      {"exit 3", {"run", "--", "sh", "-c", "exit 3"}, "", 3},
      {"exit 255", {"run", "--", "sh", "-c", "exit 255"}, "", 255},
      {"signalled", {"run", "--", "sh", "-c", "kill -TERM $$"}, "", 128 + 15},
      {"program options without --", {"run", "printf", "%s|", "-a", "--", "b"}, "-a|--|b|", 0},
      {"not found", {"run", "qv-no-such-program"}, "cannot run 'qv-no-such-program': No such file or directory\n",
       127},
      {"many messages", {"run", "seq", "1", "1000000"}, Sequence(1, 1000000), 0},
  };
  for (const RunCase& test : cases) {
    SCOPED_TRACE(test.name);
    const CliResult result = RunCli(test.args, hypervisor_.Path());
    EXPECT_EQ(result.out, test.out);
    EXPECT_EQ(result.exitCode, test.exitCode) << result.err;
    EXPECT_NE(result.err.find(LocalNotice), std::string::npos) << result.err;
  }
}

TEST_F(Vmcommand, LocalRunnerRunsUnameAsTheHostWould) {
  const CliResult result = RunCli({"--local", "run", "--", "uname", "-a"}, hypervisor_.Path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, HostCommandOutput("uname -a"));
  EXPECT_EQ(result.err, "") << "--local asks for it, so nothing needs saying";
}

TEST_F(Vmcommand, UsesTheTargetsEndpointWhenThereIsOne) {
  ListeningRunner runner(QV_GUEST_RUNNER, Socket(5));
  // The command's parent is the runner, or its run's shepherd (where runs
  // get no cgroups) whose parent is the runner: print both generations.
  const CliResult result = RunCli(
      {"--target", "5", "run", "--", "sh", "-c", "echo $PPID; cut -d' ' -f4 /proc/$PPID/stat; exit 4"},
      hypervisor_.Path());
  EXPECT_EQ(result.exitCode, 4) << result.err;
  const std::string runnerLine = std::to_string(runner.Process().Pid()) + "\n";
  EXPECT_TRUE(result.out.rfind(runnerLine, 0) == 0 || result.out.find("\n" + runnerLine) != std::string::npos)
      << "run by the test's runner: " << result.out;
  EXPECT_EQ(result.err, "");
}

TEST_F(Vmcommand, PingAndKillReachTheTargetsRunner) {
  ListeningRunner runner(QV_GUEST_RUNNER, Socket(5));
  const CliResult ping = RunCli({"--target", "5", "--unit", "9", "ping"}, hypervisor_.Path());
  EXPECT_EQ(ping.exitCode, 0) << ping.err;
  EXPECT_EQ(ping.out.rfind("target 5 answered the ping for unit 9 in ", 0), 0u) << ping.out;

  FrameClient other = FrameClient::Connect(runner.SocketPath());
  ASSERT_EQ(other.Attach(), 0u);
  other.SendFrame(RunMessage(9, {"sleep", "1000"}));
  other.SendFrame(PingMessage(9));
  ASSERT_EQ(other.ReadMessages().size(), 1u);  // the run has started

  const CliResult kill = RunCli({"--target", "5", "--unit", "9", "kill"}, hypervisor_.Path());
  EXPECT_EQ(kill.exitCode, 0) << kill.err;
  EXPECT_EQ(other.CollectRun().exitCode, 137u);
}

TEST_F(Vmcommand, TimeoutSendsTheKillAndSaysSo) {
  CliProcess process({"--unit", "4", "run", "--timeout", "0.5", "--", "sh", "-c", "echo $$; exec sleep 1000"},
                     hypervisor_.Path());
  ASSERT_TRUE(process.ReadUntil("\n"));
  const pid_t pid = std::stoi(process.OutputSoFar());
  const CliResult result = process.Wait();
  EXPECT_EQ(result.exitCode, 124);
  EXPECT_NE(result.err.find("vmcommand: the command ran longer than 0.5 s; sent the kill for unit 4.\n"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(WaitProcessGone(pid));
}

TEST_F(Vmcommand, CtrlCSendsTheKillAndSaysSo) {
  ListeningRunner runner(QV_GUEST_RUNNER, Socket(1));
  CliProcess process({"--unit", "3", "run", "--", "sh", "-c", "echo $$; exec sleep 1000"}, hypervisor_.Path());
  ASSERT_TRUE(process.ReadUntil("\n"));
  const pid_t pid = std::stoi(process.OutputSoFar());
  process.Signal(SIGINT);
  const CliResult result = process.Wait();
  EXPECT_EQ(result.exitCode, 130);
  EXPECT_EQ(result.err, "vmcommand: interrupted; sent the kill for unit 3.\n");
  EXPECT_TRUE(WaitProcessGone(pid));
}

TEST_F(Vmcommand, ReaderLeavingStandardOutputGetsTheCommandKilled) {
  CliProcess process({"run", "--", "sh", "-c", "echo $$; exec yes"}, hypervisor_.Path());
  ASSERT_TRUE(process.ReadUntil("\ny\n"));
  const pid_t pid = std::stoi(process.OutputSoFar());
  process.CloseOutput();
  const CliResult result = process.Wait();
  EXPECT_EQ(result.exitCode, 141);
  EXPECT_TRUE(WaitProcessGone(pid));
}

TEST_F(Vmcommand, RunnerDyingMidRunFailsTheRunWithBrokenPipe) {
  auto runner = std::make_unique<ListeningRunner>(QV_GUEST_RUNNER, Socket(2));
  CliProcess process({"--target", "2", "run", "--", "sh", "-c", "echo $$; exec sleep 1000"}, hypervisor_.Path());
  ASSERT_TRUE(process.ReadUntil("\n"));
  const pid_t orphan = std::stoi(process.OutputSoFar());
  ::kill(runner->Process().Pid(), SIGKILL);
  int status = 0;
  EXPECT_TRUE(runner->Process().WaitExit(status));
  const CliResult result = process.Wait();
  ::kill(orphan, SIGKILL);  // its runner could not take it along
  EXPECT_EQ(result.exitCode, 125);
  EXPECT_EQ(result.err,
            "vmcommand: the run on target 2 failed: the link to the guest was closed (109 ERROR_BROKEN_PIPE).\n");
}

TEST_F(Vmcommand, AbsentTargetFailsTheAttachWithOneSentence) {
  const std::string absent =
      "vmcommand: cannot attach to target 42: the hypervisor device or the guest endpoint does not exist "
      "(2 ERROR_FILE_NOT_FOUND).\n";
  const std::vector<std::vector<std::string>> commands = {
      {"--target", "42", "ping"},
      {"--target", "42", "--unit", "3", "kill"},
      {"--no-local", "--target", "42", "run", "--", "true"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args.back());
    const CliResult result = RunCli(args, hypervisor_.Path());
    EXPECT_EQ(result.exitCode, 125);
    EXPECT_EQ(result.err, absent);
    EXPECT_EQ(result.out, "");
  }
  // No hypervisor directory at all: the device itself is missing.
  const CliResult missing = RunCli({"--target", "42", "ping"}, hypervisor_.Path() + "/none");
  EXPECT_EQ(missing.exitCode, 125);
  EXPECT_EQ(missing.err, absent);
}

TEST_F(Vmcommand, PingWaitRetriesUntilTheRunnerAppearsOrTimeIsUp) {
  CliProcess waiting({"--target", "6", "ping", "--wait", "60"}, hypervisor_.Path());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it fail a few times first
  ListeningRunner runner(QV_GUEST_RUNNER, Socket(6));
  const CliResult answered = waiting.Wait();
  EXPECT_EQ(answered.exitCode, 0) << answered.err;
  EXPECT_EQ(answered.err, "");

  const CliResult late = RunCli({"--target", "7", "ping", "--wait", "0.3"}, hypervisor_.Path());
  EXPECT_EQ(late.exitCode, 125);
  EXPECT_EQ(late.err,
            "vmcommand: target 7 did not answer a ping within 0.3 s; last, cannot attach to target 7: the "
            "hypervisor device or the guest endpoint does not exist (2 ERROR_FILE_NOT_FOUND).\n");
}

// Answers the attach with a given status and then ignores everything, as a
// hung or refusing guest would.
Endpoint::Script AnswerThenIgnore(std::uint32_t attachAnswer) {
  return [attachAnswer](int fd) {
    if (ReadFrame(fd)) {
      WriteFrame(fd, Answer(attachAnswer));
      while (ReadFrame(fd)) {
      }
    }
  };
}

TEST_F(Vmcommand, EndpointThatRefusesOrDoesNotAnswerIsReportedWithItsStatus) {
  struct EndpointCase {
    const char* name;
    std::uint32_t attachAnswer;
    std::string err;
  };
  const std::vector<EndpointCase> cases = {
      {"refused attach", 5,
       "vmcommand: cannot attach to target 8: access to the hypervisor device or the guest endpoint was denied "
       "(5 ERROR_ACCESS_DENIED).\n"},
      {"silent runner", 0,
       "vmcommand: the ping of target 8 failed: the guest's command runner did not answer within 1000 ms "
       "(258 WAIT_TIMEOUT).\n"},
  };
  for (const EndpointCase& test : cases) {
    SCOPED_TRACE(test.name);
    Endpoint endpoint(hypervisor_.Path(), 8, AnswerThenIgnore(test.attachAnswer));
    const CliResult result = RunCli({"--target", "8", "ping"}, hypervisor_.Path());
    EXPECT_EQ(result.exitCode, 125);
    EXPECT_EQ(result.err, test.err);
  }
}

TEST_F(Vmcommand, WrongCommandLinesExitWithUsageCode) {
  const std::vector<std::vector<std::string>> commands = {
      {}, {"run"}, {"run", "--"}, {"ping", "extra"}, {"ping", "--", "x"}, {"--target", "x", "ping"},
      {"run", "--timeout", "0", "--", "true"}, {"--local", "--no-local", "ping"},
      {"kill"},  // without --unit there is no unit of its own to end
  };
  for (const auto& args : commands) {
    const CliResult result = RunCli(args, hypervisor_.Path());
    EXPECT_EQ(result.exitCode, 2) << ::testing::PrintToString(args);
  }
  const CliResult help = RunCli({"--help"}, hypervisor_.Path());
  EXPECT_EQ(help.exitCode, 0);
  for (const char* code : {"124", "125", "130"}) {
    EXPECT_NE(help.out.find(code), std::string::npos) << "--help documents exit code " << code;
  }
}

}  // namespace
