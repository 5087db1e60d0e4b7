// vmcommand where others work too: concurrent sessions on one guest, a
// hypervisor directory that another user could write to, a private runner's
// directory left by a vmcommand killed outright, and a socket nobody accepts
// on. Each test gives vmcommand a temporary directory (TMPDIR) of its own, so
// the private runners' directories can be looked at.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "CliProcess.h"
#include "RunnerHarness.h"

namespace {

constexpr const char* LocalNotice = "running the command on a private local qv-guest-runner";
constexpr const char* PrivateDirPrefix = "qv-vmcommand-";
// 4194304. The tests expect a unit that vmcommand picks itself to be at least this, far above a
// small one given by hand such as 31.
constexpr std::uint32_t SmallestOwnUnit = std::uint32_t{1} << 22;
constexpr uid_t OtherUid = 4242;  // a throwaway uid: no account needed

// Bare names in a set, so that directories compare equal whatever order the file system lists them
// in. A symbolic link is listed under its own name.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The unit a -v run named as its own; 0 when it named none.
std::uint32_t OwnUnitOf(const std::string& err) {
  static const std::regex said("using unit ([0-9]+) of this invocation's own");
  std::smatch match;
  // For "using unit 4194310 of this invocation's own" the captured digits give 4194310. Since 0 is
  // below SmallestOwnUnit, a missing message also fails the range checks.
  return std::regex_search(err, match, said) ? static_cast<std::uint32_t>(std::stoul(match[1])) : 0;
}

// A socket file that nobody listens on, as a runner killed outright leaves.
void MakeStaleSocket(const std::string& path) {
  // bind creates the socket file, and closing the descriptor does not remove it. As listen is
  // never called, a later connect to the path is refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

// GoogleTest builds a new fixture for each test, so both directories are private to one test.
// Without a ListeningRunner or a stale socket, hypervisor_ offers no endpoint.
class SharedMachine : public ::testing::Test {
 protected:
  TempDir hypervisor_;
  TempDir temp_;  // vmcommand's TMPDIR
  CliEnvironment Env() const { return {{"TMPDIR", temp_.Path()}}; }
  std::string Socket(int target) const { return hypervisor_.Path() + "/" + std::to_string(target) + ".sock"; }
};

TEST_F(SharedMachine, OneSessionsTimeoutDoesNotEndAnotherSessionsCommand) {
  ListeningRunner runner(QV_GUEST_RUNNER, Socket(1));
  // The one-second timeout expires while the other session's two-second sleep is still running. A
  // kill that reached beyond its own unit would therefore end that command before its exit 7.
  CliProcess timed({"-v", "run", "--timeout", "1", "--", "sleep", "5"}, hypervisor_.Path(), Env());
  CliProcess other({"-v", "run", "--", "sh", "-c", "sleep 2; exit 7"}, hypervisor_.Path(), Env());
  const CliResult timedResult = timed.Wait();
  const CliResult otherResult = other.Wait();
  // 124 reports the timeout; the 7 below is the other command's own exit code, passed through
  // unchanged.
  EXPECT_EQ(timedResult.exitCode, 124) << timedResult.err;
  EXPECT_EQ(otherResult.exitCode, 7) << otherResult.err;

  // The units can be read from standard error because both sessions ran with -v.
  const std::uint32_t timedUnit = OwnUnitOf(timedResult.err);
  const std::uint32_t otherUnit = OwnUnitOf(otherResult.err);
  EXPECT_GE(timedUnit, SmallestOwnUnit) << timedResult.err;
  EXPECT_GE(otherUnit, SmallestOwnUnit) << otherResult.err;
  EXPECT_NE(timedUnit, otherUnit);
  EXPECT_NE(timedResult.err.find("; sent the kill for unit " + std::to_string(timedUnit) + ".\n"), std::string::npos)
      << "the kill goes to the session's own unit: " << timedResult.err;
}

TEST_F(SharedMachine, GivenUnitIsUsedAndKillEndsThatUnitsCommands) {
  ListeningRunner runner(QV_GUEST_RUNNER, Socket(1));
  // The exec makes sleep take the shell's place, so the kill has one process to end, and a
  // thousand seconds rules out a natural exit during the test.
  CliProcess target({"-v", "--unit", "31", "run", "--", "sh", "-c", "echo started; exec sleep 1000"},
                    hypervisor_.Path(), Env());
  // No --unit here, so the kill for unit 31 must leave this command to reach its exit 7.
  CliProcess bystander({"run", "--", "sh", "-c", "echo started; sleep 2; exit 7"}, hypervisor_.Path(), Env());
  // Both commands must be running before the kill is sent: a kill that came too early would find
  // nothing to end in unit 31 and would prove nothing about the bystander.
  ASSERT_TRUE(target.ReadUntil("started\n"));
  ASSERT_TRUE(bystander.ReadUntil("started\n"));
  const CliResult kill = RunCli({"kill", "--unit", "31"}, hypervisor_.Path(), Env());
  EXPECT_EQ(kill.exitCode, 0) << kill.err;
  const CliResult killed = target.Wait();
  // 137 is 128 plus 9, the usual code for a command ended by SIGKILL.
  EXPECT_EQ(killed.exitCode, 137) << killed.err;
  EXPECT_EQ(OwnUnitOf(killed.err), 0u) << "--unit given, so no unit of its own: " << killed.err;
  EXPECT_EQ(bystander.Wait().exitCode, 7);
}

TEST_F(SharedMachine, UntrustedHypervisorDirectoryIsNamedWithTheReasonAndNeverFallenBackFrom) {
  TempDir open;
  TempDir grouped;
  TempDir foreign;
  TempDir real;  // trusted: the target of the symbolic link
  TempDir links;
  const std::string link = links.Path() + "/hypervisor";
  // chmod is not subject to the umask, so the modes are exactly the 0777 and 0770 quoted in the
  // expected messages.
  ASSERT_EQ(::chmod(open.Path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(grouped.Path().c_str(), 0770), 0);
  ASSERT_EQ(::chown(foreign.Path().c_str(), OtherUid, OtherUid), 0) << "the suite runs as root";
  std::filesystem::create_directory_symlink(real.Path(), link);
  struct DirCase {
    const char* name;
    std::string dir;
    std::string why;
  };
  // Each directory has one defect, so the reason in the message can be matched to it. The link's
  // target is an ordinary directory, which leaves the link itself as the cause.
  const std::vector<DirCase> cases = {
      {"writable by others", open.Path(),
       "directory " + open.Path() + " has unsafe permissions 0777 (writable by group or others)"},
      {"writable by the group", grouped.Path(),
       "directory " + grouped.Path() + " has unsafe permissions 0770 (writable by group or others)"},
      {"owned by another user", foreign.Path(),
       "directory " + foreign.Path() + " is owned by uid 4242, not by uid " + std::to_string(::geteuid()) +
           " or root"},
      {"a symbolic link", link, "directory " + link + " is a symbolic link"},
  };
  for (const DirCase& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string refusal =
        "vmcommand: cannot attach to target 1: the hypervisor directory is not trusted, as another user could pose "
        "as the guest there: " +
        test.why + " (5 ERROR_ACCESS_DENIED).\n";
    // run could have fallen back to a private runner, and ping --wait could have kept trying; both
    // must give the same refusal at once, as must kill.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"run", "--", "echo", "ran"}, {"ping", "--wait", "10"}, {"--unit", "2", "kill"}}) {
      SCOPED_TRACE(args.front());
      const CliResult result = RunCli(args, test.dir, Env());
      EXPECT_EQ(result.exitCode, 125);
      // The whole of standard error is compared, so an added fallback notice would fail the test
      // too.
      EXPECT_EQ(result.err, refusal);
      EXPECT_EQ(result.out, "");
    }
    EXPECT_TRUE(Entries(temp_.Path()).empty()) << "no private runner was started";
  }
  // --local asks for a private runner, which does not use that directory.
  const CliResult local = RunCli({"--local", "run", "--", "echo", "ran"}, open.Path(), Env());
  // The directory is still at mode 0777, the one refused above.
  EXPECT_EQ(local.exitCode, 0) << local.err;
  EXPECT_EQ(local.out, "ran\n");
}

TEST_F(SharedMachine, StaleSocketCountsAsNoEndpoint) {
  // The file exists but refuses connections, which tells this case apart from an empty hypervisor
  // directory.
  MakeStaleSocket(Socket(1));
  const CliResult fallback = RunCli({"-v", "run", "--", "echo", "ran"}, hypervisor_.Path(), Env());
  EXPECT_EQ(fallback.exitCode, 0) << fallback.err;
  EXPECT_EQ(fallback.out, "ran\n");
  // A search instead of a comparison, since -v may print other lines as well.
  EXPECT_NE(fallback.err.find("vmcommand: target 1's socket " + Socket(1) + " is stale (nothing accepts on it); " +
                              LocalNotice + ".\n"),
            std::string::npos)
      << fallback.err;

  const std::string refused = "vmcommand: cannot attach to target 1 at " + Socket(1) +
                              ": the guest endpoint is not accepting connections (21 ERROR_NOT_READY). Nothing "
                              "accepts on that socket: start target 1 again (a VM: scripts/vm/start-vm 1).\n";
  // A named target is never fallen back from, even the default's number.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--no-local", "run", "--", "echo", "ran"}, {"--target", "1", "run", "--", "echo", "ran"}, {"ping"}}) {
    // The --target case names 1, the same target the plain run above fell back from; naming it is
    // what turns the fallback into a refusal.
    SCOPED_TRACE(::testing::PrintToString(args));
    const CliResult result = RunCli(args, hypervisor_.Path(), Env());
    EXPECT_EQ(result.exitCode, 125);
    EXPECT_EQ(result.err, refused);
    EXPECT_EQ(result.out, "");
    // This also shows that the successful fallback run above removed its own private directory.
    EXPECT_TRUE(Entries(temp_.Path()).empty()) << "no private runner was started";
  }
}

TEST_F(SharedMachine, PrivateDirectoryOfAKilledVmcommandIsRemovedByTheNextRun) {
  // hypervisor_ is empty, so this run starts a private runner, whose directory appears in temp_.
  // The shell prints its process id and exec keeps that id, so the number read below is that of
  // the sleep.
  CliProcess doomed({"run", "--", "sh", "-c", "echo $$; exec sleep 1000"}, hypervisor_.Path(), Env());
  ASSERT_TRUE(doomed.ReadUntil("\n"));
  const pid_t orphan = std::stoi(doomed.OutputSoFar());
  // The directory name carries the id of the vmcommand that made it: for process 1234 it starts
  // with "qv-vmcommand-1234-".
  const std::string prefix = PrivateDirPrefix + std::to_string(doomed.Pid()) + "-";
  const std::set<std::string> during = Entries(temp_.Path());
  // Fatal on failure, because the next line dereferences the first entry.
  ASSERT_EQ(during.size(), 1u);
  const std::string leftover = *during.begin();
  // rfind with position 0 can match at the start only, so a result of 0 means that the name begins
  // with the prefix.
  EXPECT_EQ(leftover.rfind(prefix, 0), 0u) << leftover;
  struct stat info {};
  ASSERT_EQ(::lstat((temp_.Path() + "/" + leftover).c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask 07777 takes in the set-id and sticky bits, so these must be clear as well.
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // Saved now because Wait sets the stored id to -1 once the child is reaped.
  const pid_t killedPid = doomed.Pid();
  doomed.Signal(SIGKILL);
  // Wait also reaps the child. Until then its id would still exist as a zombie, and the next run
  // could take the directory's owner for a live process.
  EXPECT_EQ(doomed.Wait().exitCode, -1);
  ::kill(orphan, SIGKILL);  // its runner's business, not this test's
  ASSERT_TRUE(std::filesystem::is_directory(temp_.Path() + "/" + leftover)) << "nothing cleaned up after SIGKILL";

  // Beside it, what the next run must leave alone, and another leftover
  // that still holds its socket.
  const std::string gone = std::to_string(killedPid);
  // This test's own process id, which is certain to be running during the next vmcommand.
  const std::string live = std::to_string(::getpid());
  const std::string base = temp_.Path() + "/";
  TempDir elsewhere;
  // Each entry up to the Huge01 one fails one condition for removal: a live process, another
  // owner, a link instead of a directory, eight characters after the last dash where the others
  // have six, a different prefix, and an impossible process id.
  std::filesystem::create_directory(base + PrivateDirPrefix + live + "-Alive1");
  std::filesystem::create_directory(base + PrivateDirPrefix + gone + "-Other1");
  ASSERT_EQ(::chown((base + PrivateDirPrefix + gone + "-Other1").c_str(), OtherUid, OtherUid), 0);
  std::filesystem::create_directory_symlink(elsewhere.Path(), base + PrivateDirPrefix + gone + "-Link01");
  std::filesystem::create_directory(base + PrivateDirPrefix + gone + "-TooLong1");
  std::filesystem::create_directory(base + "qv-vmcommand-x" + gone + "-Name01");
  std::filesystem::create_directory(base + PrivateDirPrefix + "99999999999-Huge01");  // no pid is that large
  // This one meets every condition and differs from the first leftover by the socket inside, so
  // removal has to cope with a directory that is not empty.
  std::filesystem::create_directory(base + PrivateDirPrefix + gone + "-Sock01");
  MakeStaleSocket(base + PrivateDirPrefix + gone + "-Sock01/1.sock");

  const CliResult next = RunCli({"run", "--", "true"}, hypervisor_.Path(), Env());
  EXPECT_EQ(next.exitCode, 0) << next.err;
  // Missing from this set, and so expected to be gone, are the killed run's directory, the Sock01
  // one and the directory of the run just made.
  const std::set<std::string> kept = {
      PrivateDirPrefix + live + "-Alive1",  PrivateDirPrefix + gone + "-Other1", PrivateDirPrefix + gone + "-Link01",
      PrivateDirPrefix + gone + "-TooLong1", "qv-vmcommand-x" + gone + "-Name01",
      PrivateDirPrefix + std::string("99999999999-Huge01"),
  };
  EXPECT_EQ(Entries(temp_.Path()), kept);
  EXPECT_TRUE(std::filesystem::is_directory(elsewhere.Path())) << "a link is not followed";
  ::chown((base + PrivateDirPrefix + gone + "-Other1").c_str(), ::geteuid(), ::getegid());
}

// Whoever can write to a directory without the sticky bit can rename or delete other users'
// entries in it. With the bit set, that is left to the entry's owner, the directory's owner and
// root.
TEST_F(SharedMachine, PrivateRunnerIsNotPlacedWhereAnotherUserCouldSwapItsDirectory) {
  struct PlaceCase {
    const char* name;
    mode_t mode;
    int exitCode;
    std::string err;
  };
  // The two modes differ in the sticky bit alone, so it decides between the refusal with 125 and
  // the normal run.
  const std::vector<PlaceCase> cases = {
      {"writable by others, not sticky", 0777, 125,
       "vmcommand: cannot make a directory for a local guest runner: the temporary directory " + temp_.Path() +
           " is writable by group or others without the sticky bit.\n"},
      {"sticky, as /tmp", 01777, 0, ""},
  };
  for (const PlaceCase& test : cases) {
    SCOPED_TRACE(test.name);
    // Both cases reuse temp_, so the mode is set again before each run.
    ASSERT_EQ(::chmod(temp_.Path().c_str(), test.mode), 0);
    const CliResult result = RunCli({"--local", "run", "--", "true"}, hypervisor_.Path(), Env());
    EXPECT_EQ(result.exitCode, test.exitCode);
    EXPECT_EQ(result.err, test.err);
    // Empty for different reasons: the refused run made nothing, and the successful one removed
    // its directory before it ended.
    EXPECT_TRUE(Entries(temp_.Path()).empty());
  }
}

}  // namespace
