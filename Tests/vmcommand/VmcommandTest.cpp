// vmcommand end to end: real vmcommand processes through the library and the
// platform's guest link to real runners (a private one, or one the test
// starts), plus a scripted endpoint for answers no runner gives.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "CliProcess.h"
#include "GuestEndpoint.h"
#include "RunnerHarness.h"
#include "TempDir.h"

namespace {

// Looked for as a substring, since the notice has more text around it. Finding it shows that the
// command ran on a private runner. Tests that compare the whole of standard error need a target
// that is served, --local, or a failure that comes before any fallback.
constexpr const char* LocalNotice = "has no guest endpoint; running the command on a private local qv-guest-runner";

// Both ends are included, one number to a line as seq prints them: Sequence(1, 3) gives
// "1\n2\n3\n". A first above last gives an empty string.
std::string Sequence(int first, int last) {
  std::string text;
  for (int n = first; n <= last; ++n) {
    text += std::to_string(n) + "\n";
  }
  return text;
}

// Gives only what the command writes to standard output. Its exit status is dropped, and a popen
// that fails gives an empty string, so a caller sees failure only as missing text.
std::string HostCommandOutput(const char* command) {
  std::string text;
  FILE* pipe = ::popen(command, "r");
  char buffer[4096];
  // The null check comes first so that fread is never called without a pipe. fread returns 0 at
  // the end of the output or on an error, and either one ends the loop.
  for (std::size_t got; pipe != nullptr && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    text.append(buffer, got);
  }
  if (pipe != nullptr) {
    ::pclose(pipe);
  }
  return text;
}

// GoogleTest builds a new fixture for each test, so no socket made in one test's directory is seen
// by another. Whether a target exists depends only on something serving its socket there.
class Vmcommand : public ::testing::Test {
 protected:
  TempDir hypervisor_;  // empty: no target has an endpoint unless a test makes one
  // Only builds the path, for example ".../5.sock" for target 5; the file appears when a runner or
  // an endpoint listens on it. The tests also use it to build the path that error messages must
  // name.
  std::string Socket(int target) const { return hypervisor_.Path() + "/" + std::to_string(target) + ".sock"; }
};

// Here out is the whole expected standard output, compared for equality. What vmcommand says
// itself goes to standard error and is checked apart from it.
struct RunCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  int exitCode;
};

TEST_F(Vmcommand, RunOnAPrivateRunnerPrintsOutputAndExitsWithTheGuestsCode) {
  // The guest command's two streams both arrive on vmcommand's standard output, which is why "err"
  // is expected in out. A command ended by a signal gives 128 plus its number, so SIGTERM gives
  // 143. Options end at the program's name, so the later "--" reaches printf as an argument, and
  // printf repeats its format for each of the three: "-a|--|b|". The seq case is 6888896 bytes
  // long, so its output has to be put together from many messages without loss or reordering.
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
    // No case names a target or gives --local, so each one falls back to a private runner and has
    // to say so, even when the command itself fails.
    EXPECT_NE(result.err.find(LocalNotice), std::string::npos) << result.err;
  }
}

TEST_F(Vmcommand, LocalRunnerRunsUnameAsTheHostWould) {
  const CliResult result = RunCli({"--local", "run", "--", "uname", "-a"}, hypervisor_.Path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The private runner is a process on this same host, so both calls describe the same kernel and
  // host name and the texts must be equal.
  EXPECT_EQ(result.out, HostCommandOutput("uname -a"));
  EXPECT_EQ(result.err, "") << "--local asks for it, so nothing needs saying";
}

TEST_F(Vmcommand, UsesTheTargetsEndpointWhenThereIsOne) {
  // Has to be listening before vmcommand starts, since a run does not wait for a missing endpoint
  // to appear. It stays up until the end of the test, so its pid can be compared below.
  ListeningRunner runner(QV_GUEST_RUNNER, Socket(5));
  // The command's parent is the runner, or its run's shepherd (where runs
  // get no cgroups) whose parent is the runner: print both generations.
  const CliResult result = RunCli(
      {"--target", "5", "run", "--", "sh", "-c", "echo $PPID; cut -d' ' -f4 /proc/$PPID/stat; exit 4"},
      hypervisor_.Path());
  EXPECT_EQ(result.exitCode, 4) << result.err;
  const std::string runnerLine = std::to_string(runner.Process().Pid()) + "\n";
  // The pid has to fill a whole line: the first one, or one that follows a newline. With runner
  // pid 123, "123\n1\n" and "456\n123\n" both pass, but "4123\n1\n" does not. Calling rfind with
  // position 0 tests for a prefix without searching the rest.
  EXPECT_TRUE(result.out.rfind(runnerLine, 0) == 0 || result.out.find("\n" + runnerLine) != std::string::npos)
      << "run by the test's runner: " << result.out;
  // An empty standard error also rules out the private runner, whose notice would be here.
  EXPECT_EQ(result.err, "");
}

TEST_F(Vmcommand, PingAndKillReachTheTargetsRunner) {
  ListeningRunner runner(QV_GUEST_RUNNER, Socket(5));
  const CliResult ping = RunCli({"--target", "5", "--unit", "9", "ping"}, hypervisor_.Path());
  EXPECT_EQ(ping.exitCode, 0) << ping.err;
  // Only the start of the line is compared, because the time that follows differs from run to run.
  EXPECT_EQ(ping.out.rfind("target 5 answered the ping for unit 9 in ", 0), 0u) << ping.out;

  // A second client, separate from the vmcommand processes, holds the run. The kill below
  // therefore arrives on another connection and can find the run only by its unit, 9.
  FrameClient other = FrameClient::Connect(runner.SocketPath());
  ASSERT_EQ(other.Attach(), 0u);
  other.SendFrame(RunMessage(9, {"sleep", "1000"}));
  // sleep prints nothing, so the one message read next is the answer to this ping. The ping
  // follows the run on the same connection, so that answer comes after the run was taken up;
  // without it the kill could arrive before there is a run to end.
  other.SendFrame(PingMessage(9));
  ASSERT_EQ(other.ReadMessages().size(), 1u);  // the run has started

  const CliResult kill = RunCli({"--target", "5", "--unit", "9", "kill"}, hypervisor_.Path());
  EXPECT_EQ(kill.exitCode, 0) << kill.err;
  // The client that started the run is told how it ended: 137 is 128 + 9, SIGKILL.
  EXPECT_EQ(other.CollectRun().exitCode, 137u);
}

TEST_F(Vmcommand, TimeoutSendsTheKillAndSaysSo) {
  // The shell prints its pid and then becomes sleep through exec, which keeps the pid. The number
  // read is therefore the process that the kill has to end, not a parent that could go while sleep
  // lives on.
  CliProcess process({"--unit", "4", "run", "--timeout", "0.5", "--", "sh", "-c", "echo $$; exec sleep 1000"},
                     hypervisor_.Path());
  // The full line has to be there before the pid is parsed: stoi throws on empty text and would
  // take half a number as a whole one. It stops at the newline, so later output does no harm.
  ASSERT_TRUE(process.ReadUntil("\n"));
  const pid_t pid = std::stoi(process.OutputSoFar());
  const CliResult result = process.Wait();
  EXPECT_EQ(result.exitCode, 124);
  // Searched for rather than compared whole, since no target is served here and the notice about
  // the private runner is on standard error too.
  EXPECT_NE(result.err.find("vmcommand: the command ran longer than 0.5 s; sent the kill for unit 4.\n"),
            std::string::npos)
      << result.err;
  // The exit code shows only that vmcommand gave up waiting. This shows that the command itself
  // was ended.
  EXPECT_TRUE(WaitProcessGone(pid));
}

TEST_F(Vmcommand, EndingSignalSendsTheKillAndExitsWith128PlusIt) {
  struct SignalCase {
    int number;
    int exitCode;
    std::string err;
  };
  // Each exit code is 128 plus the signal's number: SIGINT is 2, SIGTERM 15 and SIGHUP 1.
  const std::vector<SignalCase> cases = {
      {SIGINT, 130, "vmcommand: interrupted (SIGINT); sent the kill for unit 3.\n"},
      {SIGTERM, 143, "vmcommand: terminated (SIGTERM); sent the kill for unit 3.\n"},
      {SIGHUP, 129, "vmcommand: hung up (SIGHUP); sent the kill for unit 3.\n"},
  };
  // Serves target 1, which vmcommand uses here without being told to. No private runner is
  // started, so there is no notice and standard error can be compared whole. One runner serves all
  // three cases in turn, so each run has to be over before the next reuses unit 3.
  ListeningRunner runner(QV_GUEST_RUNNER, Socket(1));
  for (const SignalCase& test : cases) {
    SCOPED_TRACE(test.number);
    CliProcess process({"--unit", "3", "run", "--", "sh", "-c", "echo $$; exec sleep 1000"}, hypervisor_.Path());
    ASSERT_TRUE(process.ReadUntil("\n"));
    const pid_t pid = std::stoi(process.OutputSoFar());
    // Goes to vmcommand, not to the command. The command has already printed its pid, so the run
    // is under way and there is something to kill.
    process.Signal(test.number);
    const CliResult result = process.Wait();
    EXPECT_EQ(result.exitCode, test.exitCode);
    EXPECT_EQ(result.err, test.err);
    EXPECT_TRUE(WaitProcessGone(pid));
  }
}

// The kill and the command's own end race: a short timeout, or SIGTERM the
// moment the command has spoken, lands just before, while or after the
// command exits on its own. Either the kill ended it (the guest says 137)
// and vmcommand exits 124 or 128+N, or it finished and its own code is kept.
TEST_F(Vmcommand, KillRacingTheCommandsEndNeverHidesItsOwnExitCode) {
  constexpr int Tries = 150;
  // The timeouts go from 0.0001 s at i = 0 to 0.006 s at i = 59, then start again, so 150 tries
  // pass through the range two and a half times. std::to_string keeps six decimals; a value that
  // rounds to 0.000000 would be refused as a wrong command line.
  constexpr double ShortestTimeout = 0.0001;  // seconds; the longest is 60 times that
  // Has to differ from 124, 143 and 137, or a run that finished by itself could not be told from
  // one that was killed.
  constexpr int OwnCode = 7;
  // The -v below makes vmcommand report the exit code the guest sent. That gives the test a second
  // account of who won the race, to hold against vmcommand's own exit code.
  const std::string killEnded = "vmcommand: the command ended with exit code 137.\n";
  const std::string finished = "vmcommand: the command ended with exit code " + std::to_string(OwnCode) + ".\n";
  struct RaceCase {
    const char* name;
    bool bySignal;  // else by --timeout
    int killedExit;
  };
  const std::vector<RaceCase> cases = {{"timeout", false, 124}, {"SIGTERM", true, 143}};
  ListeningRunner runner(QV_GUEST_RUNNER, Socket(1));
  for (const RaceCase& test : cases) {
    SCOPED_TRACE(test.name);
    for (int i = 0; i < Tries; ++i) {
      SCOPED_TRACE(i);
      std::vector<std::string> args = {"-v", "--target", "1", "run"};
      if (!test.bySignal) {
        args.insert(args.end(), {"--timeout", std::to_string(ShortestTimeout * (1 + i % 60))});
      }
      args.insert(args.end(), {"--", "sh", "-c", "echo go; exit " + std::to_string(OwnCode)});
      CliProcess process(args, hypervisor_.Path());
      if (test.bySignal) {
        // Waiting for the output puts the signal close to the command's exit. The pause that
        // follows goes from 0 to 700 microseconds in steps of 100, so that the signal lands at
        // different points around that exit.
        ASSERT_TRUE(process.ReadUntil("go\n"));
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 8)));
        process.Signal(SIGTERM);
      }
      const CliResult result = process.Wait();
      // Either outcome is allowed, since timing decides it; what is checked is that the two
      // accounts agree. An exit of 124 or 143 needs the guest's 137 and the line about the kill.
      // Anything else has to be 7, with the guest having said 7 as well.
      if (result.exitCode == test.killedExit) {
        EXPECT_NE(result.err.find(killEnded), std::string::npos) << "only a run the kill ended: " << result.err;
        EXPECT_NE(result.err.find("; sent the kill for unit "), std::string::npos) << result.err;
      } else {
        EXPECT_EQ(result.exitCode, OwnCode) << result.err;
        EXPECT_NE(result.err.find(finished), std::string::npos) << result.err;
      }
    }
  }
}

TEST_F(Vmcommand, ReaderLeavingStandardOutputGetsTheCommandKilled) {
  // yes writes without end, so vmcommand keeps having output to pass on and meets the closed pipe
  // soon after the reader leaves.
  CliProcess process({"run", "--", "sh", "-c", "echo $$; exec yes"}, hypervisor_.Path());
  // Matches the newline that ends the pid together with the first "y" line, so the pid is complete
  // and the shell has already become yes.
  ASSERT_TRUE(process.ReadUntil("\ny\n"));
  const pid_t pid = std::stoi(process.OutputSoFar());
  process.CloseOutput();
  const CliResult result = process.Wait();
  // 141 is 128 + 13, SIGPIPE, as a shell reports a program whose reader has left.
  EXPECT_EQ(result.exitCode, 141);
  EXPECT_TRUE(WaitProcessGone(pid));
}

TEST_F(Vmcommand, RunnerDyingMidRunFailsTheRunWithBrokenPipe) {
  auto runner = std::make_unique<ListeningRunner>(QV_GUEST_RUNNER, Socket(2));
  CliProcess process({"--target", "2", "run", "--", "sh", "-c", "echo $$; exec sleep 1000"}, hypervisor_.Path());
  ASSERT_TRUE(process.ReadUntil("\n"));
  // Read while the runner is still alive, because the test has to end this process itself once the
  // runner is gone. Otherwise the sleep would outlive the test.
  const pid_t orphan = std::stoi(process.OutputSoFar());
  ::kill(runner->Process().Pid(), SIGKILL);
  int status = 0;
  // Makes sure the runner is really gone before vmcommand's result is looked at. The status is
  // filled in but not compared.
  EXPECT_TRUE(runner->Process().WaitExit(status));
  const CliResult result = process.Wait();
  ::kill(orphan, SIGKILL);  // its runner could not take it along
  // 125 marks a failure of vmcommand or its link, as opposed to an exit code that came from the
  // command.
  EXPECT_EQ(result.exitCode, 125);
  EXPECT_EQ(result.err,
            "vmcommand: the run on target 2 failed: the link to the guest was closed (109 ERROR_BROKEN_PIPE).\n");
}

TEST_F(Vmcommand, NamedTargetWithoutEndpointFailsAndSaysWhatToStart) {
  // Shared by the first four cases: ping, kill and run have to fail with the same words, with or
  // without --no-local.
  const std::string absent42 =
      "vmcommand: cannot attach to target 42: the hypervisor device or the guest endpoint does not exist "
      "(2 ERROR_FILE_NOT_FOUND). Nothing serves " +
      Socket(42) + ": start target 42 first (a VM: scripts/vm/start-vm 42).\n";
  struct AbsentCase {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<AbsentCase> cases = {
      {{"--target", "42", "ping"}, absent42},
      {{"--target", "42", "--unit", "3", "kill"}, absent42},
      {{"--no-local", "--target", "42", "run", "--", "true"}, absent42},
      // Named, a target is where the command runs or nothing runs: no
      // private runner on the host in its place, not even for target 1.
      {{"--target", "42", "run", "--", "true"}, absent42},
      {{"--target", "1", "run", "--", "uname", "-n"},
       "vmcommand: cannot attach to target 1: the hypervisor device or the guest endpoint does not exist "
       "(2 ERROR_FILE_NOT_FOUND). Nothing serves " +
           Socket(1) + ": start target 1 first (a VM: scripts/vm/start-vm 1).\n"},
  };
  for (const AbsentCase& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.args));
    const CliResult result = RunCli(test.args, hypervisor_.Path());
    EXPECT_EQ(result.exitCode, 125);
    // Comparing the whole text also shows that the notice about a private runner is absent, and
    // the empty output below shows that uname did not run on the host.
    EXPECT_EQ(result.err, test.err);
    EXPECT_EQ(result.out, "");
  }
  // No hypervisor directory at all: the device itself is missing.
  const std::string none = hypervisor_.Path() + "/none";
  const CliResult missing = RunCli({"--target", "42", "ping"}, none);
  EXPECT_EQ(missing.exitCode, 125);
  EXPECT_EQ(missing.err,
            "vmcommand: cannot attach to target 42: the hypervisor device or the guest endpoint does not exist "
            "(2 ERROR_FILE_NOT_FOUND). Nothing serves " +
                none + "/42.sock: start target 42 first (a VM: scripts/vm/start-vm 42).\n");
}

TEST_F(Vmcommand, PingWaitRetriesUntilTheRunnerAppearsOrTimeIsUp) {
  // Started before anything serves target 6, so the first attempts have to fail. The 60 s are only
  // an upper limit: the ping returns once the runner answers.
  CliProcess waiting({"--target", "6", "ping", "--wait", "60"}, hypervisor_.Path());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it fail a few times first
  ListeningRunner runner(QV_GUEST_RUNNER, Socket(6));
  const CliResult answered = waiting.Wait();
  EXPECT_EQ(answered.exitCode, 0) << answered.err;
  // Attempts that failed before the answer leave no trace on standard error.
  EXPECT_EQ(answered.err, "");

  // Nothing ever serves target 7, so the time runs out. The message then gives both the limit and
  // the reason the last attempt failed.
  const CliResult late = RunCli({"--target", "7", "ping", "--wait", "0.3"}, hypervisor_.Path());
  EXPECT_EQ(late.exitCode, 125);
  EXPECT_EQ(late.err,
            "vmcommand: target 7 did not answer a ping within 0.3 s; last, cannot attach to target 7: the "
            "hypervisor device or the guest endpoint does not exist (2 ERROR_FILE_NOT_FOUND). Nothing serves " +
                Socket(7) + ": start target 7 first (a VM: scripts/vm/start-vm 7).\n");
}

// Answers the attach with a given status and then ignores everything, as a
// hung or refusing guest would.
Endpoint::Script AnswerThenIgnore(std::uint32_t attachAnswer) {
  // The status is captured by value because the script runs after this function has returned. The
  // first frame is taken as the attach and answered; the loop then reads and drops what follows
  // until there is no further frame. With status 0 the attach succeeds and the ping after it gets
  // no reply.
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
  // The two cases fail at different steps. Status 5 ends the attach, so no ping is sent. Status 0
  // lets the attach through, and the ping then fails with 258 after 1000 ms without an answer.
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
    // Made inside the loop so that the endpoint of one case is gone before the next one serves
    // target 8 again.
    Endpoint endpoint(hypervisor_.Path(), 8, AnswerThenIgnore(test.attachAnswer));
    const CliResult result = RunCli({"--target", "8", "ping"}, hypervisor_.Path());
    EXPECT_EQ(result.exitCode, 125);
    EXPECT_EQ(result.err, test.err);
  }
}

// A guest endpoint whose every port is held for its first `busyAttaches`
// attaches, which it answers with ERROR_BUSY as a VM's relay does; then a
// port is free, and it answers a ping with a pong and a run with one line
// and exit code 0.
class PortsHeldThenFree {
 public:
  // A plain count, 1048576, not a special value: Serve compares it like any other, and a test is
  // over long before that many attaches. The constructor also hands it to Endpoint as its last
  // argument.
  static constexpr int AlwaysHeld = 1 << 20;
  PortsHeldThenFree(const std::string& dir, std::uint32_t target, int busyAttaches)
      : busyAttaches_(busyAttaches), endpoint_(dir, target, [this](int fd) { Serve(fd); }, AlwaysHeld) {}
  // Counts attaches that were refused as well as those that were let in. It can be called while
  // the endpoint is still serving.
  int Attaches() const { return attaches_; }

 private:
  static constexpr std::size_t KindOffset = 24;
  static constexpr std::uint32_t KindRun = 3;
  static constexpr std::uint32_t ErrorBusy = 170;

  void Serve(int fd) {
    if (!ReadFrame(fd)) {
      return;
    }
    // The old count is compared and then raised. With busyAttaches_ at 3, the attaches that find
    // 0, 1 and 2 are refused and the fourth is let in, leaving the count at 4. A refused
    // connection is finished after this one answer, so a client has to connect again to retry.
    if (attaches_++ < busyAttaches_) {
      WriteFrame(fd, Answer(ErrorBusy));
      return;
    }
    WriteFrame(fd, Answer(0));
    while (std::optional<Bytes> message = ReadFrame(fd)) {
      // The kind is a word in bytes 24 to 27, so the message needs at least 28 bytes before it may
      // be read. A shorter one counts as not being a run.
      const bool run = message->size() > KindOffset + 3 && WordAt(*message, KindOffset) == KindRun;
      // A run gets its output and its exit in a single frame. Any other message gets a pong,
      // whatever it asked for.
      WriteFrame(fd, run ? Concat({GuestOutput("ran\n"), GuestExit(0)}) : GuestPong());
    }
  }

  const int busyAttaches_;
  std::atomic<int> attaches_{0};
  // Kept as the last member: its script reaches the other two through this. Members are built in
  // order of declaration and destroyed in reverse, so the count and the limit exist for as long as
  // endpoint_ does.
  Endpoint endpoint_;
};

TEST_F(Vmcommand, AttachWaitsForAFreePortUntilWaitHasPassed) {
  const std::string held = "vmcommand: cannot attach to target 8: the guest endpoint is serving another handle "
                           "(170 ERROR_BUSY). Every port stayed held for ";
  struct BusyCase {
    const char* name;
    std::vector<std::string> args;
    int busyAttaches;
    int exitCode;
    // An empty prefix matches any output, so cases with "" here rest on the exit code and standard
    // error.
    std::string out;  // a prefix of it
    std::string err;
    // In the cases held throughout, the number of retries that fit into 0.3 s depends on timing,
    // so no count is expected.
    int attaches;  // 0: not looked at
  };
  // Three held attaches and the one that succeeds make 4. With --wait 0 the first refusal is
  // final, which makes 1.
  const std::vector<BusyCase> cases = {
      {"ping waits by default", {"--target", "8", "ping"}, 3, 0, "target 8 answered the ping", "", 4},
      {"run waits by default", {"--target", "8", "run", "--", "true"}, 3, 0, "ran\n", "", 4},
      {"run --wait 0 does not", {"--target", "8", "run", "--wait", "0", "--", "true"}, 3, 125, "",
       held + "0 s: try again later, or give --wait SECONDS to wait longer.\n", 1},
      {"kill --wait 0 does not", {"--target", "8", "--unit", "2", "kill", "--wait", "0"}, 3, 125, "",
       held + "0 s: try again later, or give --wait SECONDS to wait longer.\n", 1},
      {"run held throughout", {"--target", "8", "run", "--wait", "0.3", "--", "true"}, PortsHeldThenFree::AlwaysHeld,
       125, "", held + "0.3 s: try again later, or give --wait SECONDS to wait longer.\n", 0},
      {"ping held throughout", {"--target", "8", "ping", "--wait", "0.3"}, PortsHeldThenFree::AlwaysHeld, 125, "",
       "vmcommand: target 8 did not answer a ping within 0.3 s; last, cannot attach to target 8: the guest "
       "endpoint is serving another handle (170 ERROR_BUSY). Every port stayed held for 0.3 s: try again later, "
       "or give --wait SECONDS to wait longer.\n",
       0},
  };
  for (const BusyCase& test : cases) {
    SCOPED_TRACE(test.name);
    // A new endpoint for each case starts counting from 0 again.
    PortsHeldThenFree endpoint(hypervisor_.Path(), 8, test.busyAttaches);
    const CliResult result = RunCli(test.args, hypervisor_.Path());
    EXPECT_EQ(result.exitCode, test.exitCode) << result.err;
    EXPECT_EQ(result.out.rfind(test.out, 0), 0u) << result.out;
    EXPECT_EQ(result.err, test.err);
    if (test.attaches != 0) {
      EXPECT_EQ(endpoint.Attaches(), test.attaches);
    }
  }
}

TEST_F(Vmcommand, EndingSignalWhileWaitingForAPortEndsTheRunUnstarted) {
  PortsHeldThenFree endpoint(hypervisor_.Path(), 8, PortsHeldThenFree::AlwaysHeld);
  CliProcess process({"--target", "8", "run", "--wait", "60", "--", "true"}, hypervisor_.Path());
  // One attach might not have been answered yet. A second shows that vmcommand has met the busy
  // answer and is trying again, so the signal falls into the wait for a port.
  ASSERT_TRUE(WaitUntil([&] { return endpoint.Attaches() >= 2; }));
  process.Signal(SIGTERM);
  const CliResult result = process.Wait();
  EXPECT_EQ(result.exitCode, 143);
  // Unlike an interrupted run, this message speaks of no kill: nothing was started in the guest,
  // so there is nothing to end.
  EXPECT_EQ(result.err, "vmcommand: terminated (SIGTERM) while waiting for a free port of target 8.\n");
}

TEST_F(Vmcommand, TreesGoBothWaysAndWhatIsSkippedIsSaid) {
  TempDir scratch;
  const std::string source = scratch.Path() + "/source";
  ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
  // Mode 0700 differs from the 0755 a new directory would have under the common umask of 022, so
  // the check at the end can tell a mode that was carried over from a default.
  ASSERT_EQ(::mkdir((source + "/sub").c_str(), 0700), 0);
  { std::ofstream(source + "/sub/file") << "tree bytes"; }
  // The link's text is relative, so in the copy it leads to the copied file and not back into the
  // source tree.
  ASSERT_EQ(::symlink("sub/file", (source + "/link").c_str()), 0);
  // A fifo has no contents to copy, and opening one to read can block until a writer comes. It has
  // to be skipped and named, while put still exits with 0.
  ASSERT_EQ(::mkfifo((source + "/pipe").c_str(), 0644), 0);
  const CliResult put = RunCli({"put", "-r", source, scratch.Path() + "/remote"}, hypervisor_.Path());
  ASSERT_EQ(put.exitCode, 0) << put.err;
  EXPECT_NE(put.err.find("vmcommand: skipped '" + source + "/pipe' (fifo)\n"), std::string::npos) << put.err;
  // Fetches what put has just made, so the checks below hold only if both directions kept the
  // tree. The "remote" path is on this host too, as a private runner serves both commands.
  const CliResult get = RunCli({"get", "-r", scratch.Path() + "/remote", scratch.Path() + "/back"}, hypervisor_.Path());
  ASSERT_EQ(get.exitCode, 0) << get.err;
  // Opened through the link, so this needs both the file's bytes and a link that resolves inside
  // the copy.
  std::ifstream back(scratch.Path() + "/back/link");
  std::string bytes;
  std::getline(back, bytes);
  EXPECT_EQ(bytes, "tree bytes");
  char target[32] = {};
  // readlink adds no terminating zero. The buffer starts out zeroed and its last byte is held
  // back, so the text stays terminated for the comparison. It also shows that the link came back
  // as a link and not as a copy of the file.
  EXPECT_GT(::readlink((scratch.Path() + "/back/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "sub/file");
  struct stat info {};
  ASSERT_EQ(::stat((scratch.Path() + "/back/sub").c_str(), &info), 0);
  // The mask removes the file type and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // A tree is no stream, and put -r takes each file's own mode.
  const std::vector<std::vector<std::string>> refused = {
      {"put", "-r", "--mode", "644", source, "/tmp/x"}, {"put", "-r", "-", "/tmp/x"}, {"get", "-r", "/tmp", "-"}};
  for (const auto& args : refused) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const CliResult result = RunCli(args, hypervisor_.Path());
    EXPECT_EQ(result.exitCode, 2);
    // Only the words common to the three refusals are looked for.
    EXPECT_NE(result.err.find("copies a directory"), std::string::npos) << result.err;
  }
}

TEST_F(Vmcommand, WrongCommandLinesExitWithUsageCodeAndSayWhatIsWrong) {
  const std::string more = "\nRun 'vmcommand --help' for the subcommands and their options.\n";
  const std::string subcommands = "; the subcommands are ping, kill, run, put and get.";
  const std::string seconds = " takes a number of seconds, ";
  struct UsageCase {
    std::vector<std::string> args;
    std::string err;
  };
  // The first word that is not an option is taken as the subcommand, so a later "ping" does not
  // rescue "frob". 4294967296 is 2 to the power of 32, one above the largest target. 1e300 and nan
  // can both be read as floating-point numbers, so it takes a range check to refuse them, and nan
  // fails every ordered comparison. Zero is refused for --timeout but allowed for --wait.
  const std::vector<UsageCase> cases = {
      {{}, "vmcommand: a subcommand is needed" + subcommands + more},
      {{"--target", "3"}, "vmcommand: a subcommand is needed" + subcommands + more},
      {{"frob"}, "vmcommand: unknown subcommand 'frob'" + subcommands + more},
      {{"--target", "3", "--unit", "4", "frob", "ping"}, "vmcommand: unknown subcommand 'frob'" + subcommands + more},
      {{"run"}, "vmcommand: run needs a PROGRAM to run in the guest." + more},
      {{"run", "--"}, "vmcommand: run needs a PROGRAM to run in the guest." + more},
      {{"ping", "extra"}, "vmcommand: the following argument was not expected: extra." + more},
      {{"ping", "--", "x"}, "vmcommand: only run takes a command after --." + more},
      {{"--target", "x", "ping"}, "vmcommand: --target takes a whole number from 0 to 4294967295, not 'x'." + more},
      {{"--target", "4294967296", "ping"},
       "vmcommand: --target takes a whole number from 0 to 4294967295, not '4294967296'." + more},
      {{"--unit", "-1", "ping"}, "vmcommand: --unit takes a whole number from 0 to 4294967295, not '-1'." + more},
      {{"--unit"}, "vmcommand: --unit needs a value." + more},
      {{"run", "--timeout", "0", "--", "true"},
       "vmcommand: --timeout" + seconds + "more than 0 and at most 1000000000, such as 0.5 or 30, not '0'." + more},
      {{"run", "--timeout", "1e300", "--", "true"},
       "vmcommand: --timeout" + seconds + "more than 0 and at most 1000000000, such as 0.5 or 30, not '1e300'." +
           more},
      {{"run", "--timeout", "nan", "--", "true"},
       "vmcommand: --timeout" + seconds + "more than 0 and at most 1000000000, such as 0.5 or 30, not 'nan'." + more},
      {{"ping", "--wait", "-1"},
       "vmcommand: --wait" + seconds + "0 or more and at most 1000000000, such as 0.5 or 30, not '-1'." + more},
      {{"run", "--timeout"}, "vmcommand: --timeout needs a value." + more},
      {{"--local", "--no-local", "ping"}, "vmcommand: --local excludes --no-local." + more},
      // without --unit there is no unit of its own to end
      {{"kill"}, "vmcommand: kill needs --unit N, the unit of the run to end (run -v names it)." + more},
  };
  for (const UsageCase& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.args));
    const CliResult result = RunCli(test.args, hypervisor_.Path());
    EXPECT_EQ(result.exitCode, 2);
    // Compared whole, so a wrong command line must not bring up the private runner's notice
    // either.
    EXPECT_EQ(result.err, test.err);
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(Vmcommand, HelpListsEveryOptionAndEachExitCode) {
  const CliResult help = RunCli({"--help"}, hypervisor_.Path());
  EXPECT_EQ(help.exitCode, 0);
  // Each subcommand's options too, which the manual page is made from.
  for (const char* text : {"--target N", "--unit N", "--local", "--no-local", "--verbose", "--wait SECONDS",
                           "--timeout SECONDS", "  ping", "  kill", "  run [--] PROGRAM"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << "--help lists " << text;
  }
  for (const char* code : {"  2  ", "  124  ", "  125  ", "  129  ", "  130  ", "  141  ", "  143  "}) {
    // The spaces on both sides make the code stand alone in its column; a bare "2" would also be
    // found inside "124".
    EXPECT_NE(help.out.find(code), std::string::npos) << "--help documents exit code " << code;
  }
  // Asking for help counts before the missing PROGRAM does: "run" alone exits with 2, but with
  // --help it exits with 0.
  const CliResult runHelp = RunCli({"run", "--help"}, hypervisor_.Path());
  EXPECT_EQ(runHelp.exitCode, 0);
  EXPECT_NE(runHelp.out.find("--timeout SECONDS"), std::string::npos) << runHelp.out;
}

}  // namespace
