// The runner's own side of the transfer steps, spoken directly: a commit
// that does not match what arrived, kills, bounds and malformed steps, and
// a runner that is not root asked to switch users. Each failure answers an
// error record with exit code 1 and leaves the destination as it was.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FrameClient.h"
#include "HostMessages.h"
#include "TransferFixture.h"

namespace {

using RunnerSteps = TransferFixture;

const std::string Op = "\x01";
const std::string NoHash(64, '0');
// SHA-256 of "hello".
const std::string HelloHash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

struct Answer {
  std::uint32_t status = 0;
  std::uint32_t exitCode = 0xC0FFEE;
  std::string text;
};

std::string answerText;
void QV_CALL Keep(const char* text) { answerText += text; }

Answer Step(void* handle, std::uint32_t unit, const std::vector<std::string>& argv) {
  std::vector<const char*> pointers;
  for (const std::string& arg : argv) {
    pointers.push_back(arg.c_str());
  }
  answerText.clear();
  Answer answer;
  answer.status = CommandRun(handle, unit, static_cast<std::int32_t>(pointers.size()), pointers.data(), Keep, 0,
                             &answer.exitCode);
  answer.text = answerText;
  return answer;
}

void ExpectRefused(const Answer& answer, const std::string& what, const char* name) {
  EXPECT_EQ(answer.status, 0u) << name;
  EXPECT_EQ(answer.exitCode, 1u) << name;
  EXPECT_EQ(answer.text.rfind("\x01mE " + what + " ", 0), 0u) << name << ": " << answer.text;
}

TEST_F(RunnerSteps, ACommitThatDiffersFromWhatArrivedPlacesNothing) {
  const std::string destination = Scratch("destination");
  const struct {
    const char* name;
    std::string size;
    std::string hash;
  } cases[] = {
      {"a wrong hash", "5", NoHash},
      {"a wrong size", "6", HelloHash},
  };
  for (const auto& c : cases) {
    WriteFile(destination, "as it was");
    ASSERT_EQ(Step(handle, Unit, {Op + "open", "1", destination, "644"}).exitCode, 0u) << c.name;
    ASSERT_EQ(Step(handle, Unit, {Op + "data", "1", "hello"}).exitCode, 0u) << c.name;
    ExpectRefused(Step(handle, Unit, {Op + "commit", "1", c.size, c.hash}), "integrity", c.name);
    EXPECT_EQ(ReadFile(destination), "as it was") << c.name;
    EXPECT_EQ(Entries(scratch.Path()), std::set<std::string>{"destination"}) << c.name;
    // The number is forgotten with it.
    ExpectRefused(Step(handle, Unit, {Op + "commit", "1", "5", HelloHash}), "option", c.name);
  }
  // The same steps with the right size and hash place the file.
  ASSERT_EQ(Step(handle, Unit, {Op + "open", "1", destination, "600"}).exitCode, 0u);
  ASSERT_EQ(Step(handle, Unit, {Op + "data", "1", "hel"}).exitCode, 0u);
  ASSERT_EQ(Step(handle, Unit, {Op + "data", "1", "lo"}).exitCode, 0u);
  EXPECT_EQ(Step(handle, Unit, {Op + "commit", "1", "5", HelloHash}).exitCode, 0u);
  EXPECT_EQ(ReadFile(destination), "hello");
  EXPECT_EQ(ModeOf(destination), 0600u);
}

TEST_F(RunnerSteps, AKillForgetsThatUnitsTransfersOnly) {
  ASSERT_EQ(Step(handle, Unit, {Op + "open", "1", Scratch("killed"), "644"}).exitCode, 0u);
  ASSERT_EQ(Step(handle, Unit + 1, {Op + "open", "1", Scratch("kept"), "644"}).exitCode, 0u);
  ASSERT_EQ(CommandKill(handle, Unit), 0u);
  ExpectRefused(Step(handle, Unit, {Op + "data", "1", "hello"}), "option", "the killed unit's");
  ASSERT_EQ(Step(handle, Unit + 1, {Op + "data", "1", "hello"}).exitCode, 0u);
  EXPECT_EQ(Step(handle, Unit + 1, {Op + "commit", "1", "5", HelloHash}).exitCode, 0u);
  EXPECT_EQ(Entries(scratch.Path()), std::set<std::string>{"kept"});
}

TEST_F(RunnerSteps, AtMostSixteenTransfersAreOpenOnALink) {
  for (int id = 0; id < 16; ++id) {
    ASSERT_EQ(Step(handle, Unit, {Op + "open", std::to_string(id), Scratch("f" + std::to_string(id)), "644"}).exitCode,
              0u)
        << id;
  }
  ExpectRefused(Step(handle, Unit, {Op + "open", "16", Scratch("f16"), "644"}), "limit", "the seventeenth");
  ExpectRefused(Step(handle, Unit, {Op + "stage", "17"}), "limit", "a stage past the bound");
  ASSERT_EQ(Step(handle, Unit, {Op + "abort", "3"}).exitCode, 0u);
  EXPECT_EQ(Step(handle, Unit, {Op + "open", "16", Scratch("f16"), "644"}).exitCode, 0u);
  EXPECT_TRUE(Entries(scratch.Path()).empty());
}

TEST_F(RunnerSteps, MalformedStepsAreRefused) {
  ASSERT_EQ(Step(handle, Unit, {Op + "open", "1", Scratch("x"), "644"}).exitCode, 0u);
  const struct {
    const char* name;
    std::vector<std::string> argv;
    const char* what;
  } cases[] = {
      {"an unknown operation", {Op + "frob", "1"}, "option"},
      {"the marker alone", {Op}, "option"},
      {"a number that is no number", {Op + "open", "x1", Scratch("y"), "644"}, "option"},
      {"a number past 32 bits", {Op + "open", "4294967296", Scratch("y"), "644"}, "option"},
      {"a mode that is not octal", {Op + "open", "2", Scratch("y"), "648"}, "option"},
      {"a mode past permission bits", {Op + "open", "2", Scratch("y"), "17777"}, "option"},
      {"a number in use", {Op + "open", "1", Scratch("y"), "644"}, "option"},
      {"a bad escape in data", {Op + "data", "1", "ab\x01z"}, "option"},
      {"data cut after its escape", {Op + "data", "1", "ab\x01"}, "option"},
      {"a commit with a short hash", {Op + "commit", "2", "0", "abc"}, "option"},
      {"a get of nothing", {Op + "get"}, "option"},
      {"a run without its options' end", {Op + "run", "cwd=/"}, "option"},
      {"a run option no one knows", {Op + "run", "nice=5", "", "true"}, "option"},
      {"a mkdir without a mode", {Op + "mkdir", Scratch("d")}, "option"},
      {"a mkdir with a mode that is not octal", {Op + "mkdir", Scratch("d"), "9"}, "option"},
      {"a mkdir with a signed mode", {Op + "mkdir", Scratch("d"), "+755"}, "option"},
      {"a mkdir with an empty mode", {Op + "mkdir", Scratch("d"), ""}, "option"},
      {"an open with a mode past four digits", {Op + "open", "2", Scratch("y"), "00644"}, "option"},
      {"a link without a target", {Op + "link", Scratch("l")}, "option"},
      {"a link with an empty target", {Op + "link", Scratch("l"), ""}, "option"},
      {"a list of nothing", {Op + "list"}, "option"},
  };
  for (const auto& c : cases) {
    ExpectRefused(Step(handle, Unit, c.argv), c.what, c.name);
  }
  // The bad escape ended transfer 1 too.
  ExpectRefused(Step(handle, Unit, {Op + "commit", "1", "0", NoHash}), "option", "after the bad escape");
  EXPECT_TRUE(Entries(scratch.Path()).empty());
}

TEST(RunnerNotRoot, ARunnerThatIsNotRootRefusesToSwitchUsers) {
  // The runner as a throwaway uid, speaking over its standard input and output.
  const std::string uid = "4242";
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  RunnerProcess process("/usr/bin/setpriv",
                        {"--reuid=" + uid, "--regid=" + uid, "--clear-groups", QV_GUEST_RUNNER, "--stdio",
                         "--containment", "subreaper"},
                        ends[1], ends[1]);
  ::close(ends[1]);
  FrameClient client(ends[0]);
  ASSERT_EQ(client.Attach(), 0u);
  client.SendFrame(RunMessage(1, {Op + "run", "user=65534", "", "id", "-u"}));
  RunResult refused = client.CollectRun();
  EXPECT_EQ(refused.exitCode, 1u);
  EXPECT_EQ(refused.output.rfind("\x01mE user 1 the guest runner is not root", 0), 0u) << refused.output;
  // Its own uid needs no switch.
  client.SendFrame(RunMessage(1, {Op + "run", "user=" + uid, "", "id", "-u"}));
  RunResult same = client.CollectRun();
  EXPECT_EQ(same.exitCode, 0u);
  EXPECT_EQ(same.output, "\x01mok\n" + uid + "\n");
}

// Whether a run's answer is an error record of `what` with exit code 1.
bool Refused(const RunResult& result, const std::string& what) {
  return result.exitCode == 1 && result.output.rfind("\x01mE " + what + " ", 0) == 0;
}

TEST(RunnerAdmittedPeer, APeerOfAnotherUidGetsNoMoreThanItsOwnRights) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as a second user";
  }
  constexpr int OtherUid = 4242;
  ListeningRunner runner(QV_GUEST_RUNNER, {"--allow-uid", std::to_string(OtherUid)});
  const std::string socket = runner.SocketPath();
  // The peer must reach the socket: opened up as an admitted peer's would be.
  ASSERT_EQ(::chmod(socket.substr(0, socket.rfind('/')).c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  TempDir scratch;
  ASSERT_EQ(::chmod(scratch.Path().c_str(), 0777), 0);
  const std::string target = scratch.Path() + "/planted";
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(OtherUid, OtherUid, OtherUid) != 0 ||
        ::setresuid(OtherUid, OtherUid, OtherUid) != 0) {
      ::_exit(255);
    }
    FrameClient client = FrameClient::Connect(socket);
    if (client.Attach() != 0) {
      ::_exit(254);
    }
    int refused = 0;
    client.SendFrame(RunMessage(1, {Op + "run", "user=0", "", "id", "-u"}));
    refused |= Refused(client.CollectRun(), "user") ? 1 : 0;
    client.SendFrame(RunMessage(1, {Op + "open", "1", target, "644"}));
    refused |= Refused(client.CollectRun(), "path") ? 2 : 0;
    client.SendFrame(RunMessage(1, {Op + "get", "/etc/shadow"}));
    refused |= Refused(client.CollectRun(), "path") ? 4 : 0;
    client.SendFrame(RunMessage(1, {Op + "mkdir", target, "755"}));
    refused |= Refused(client.CollectRun(), "path") ? 16 : 0;
    client.SendFrame(RunMessage(1, {Op + "link", target, "/etc/shadow"}));
    refused |= Refused(client.CollectRun(), "path") ? 32 : 0;
    // Its own uid, named, is no switch.
    client.SendFrame(RunMessage(1, {Op + "run", "user=" + std::to_string(OtherUid), "", "id", "-u"}));
    refused |= client.CollectRun().output == "\x01mok\n" + std::to_string(OtherUid) + "\n" ? 8 : 0;
    ::_exit(refused);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const int seen = WEXITSTATUS(status);
  EXPECT_TRUE(seen & 1) << "the peer switched users (" << seen << ")";
  EXPECT_TRUE(seen & 2) << "the runner opened a put for the peer (" << seen << ")";
  EXPECT_TRUE(seen & 4) << "the peer got /etc/shadow (" << seen << ")";
  EXPECT_TRUE(seen & 8) << "the peer's own uid was refused (" << seen << ")";
  EXPECT_TRUE(seen & 16) << "the runner made a directory for the peer (" << seen << ")";
  EXPECT_TRUE(seen & 32) << "the runner made a link for the peer (" << seen << ")";
  EXPECT_EQ(::access(target.c_str(), F_OK), -1);
}

}  // namespace
