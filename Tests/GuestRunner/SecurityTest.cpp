// Who may reach a listening runner: the socket's directory and mode, and
// the peer check that stands even where the mode has been loosened; and
// what an admitted peer of another uid may do once in. A second local user
// is a throwaway uid (setpriv, or a thread's own ids for one connect; no
// account needed); these tests run as root.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "RunnerHarness.h"

namespace {

constexpr uid_t OtherUid = 4242;
constexpr int ProbeAdmitted = 0;
constexpr int ProbeClosedUnanswered = 1;

// Runs argv and returns its exit status, or -1 when it did not exit.
int RunToEnd(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// The probe, copied where the other uid can run it.
std::string ProbeIn(const TempDir& dir) {
  std::string copy = dir.Path() + "/probe";
  std::filesystem::copy_file(QV_PEER_PROBE, copy);
  ::chmod(copy.c_str(), 0755);
  return copy;
}

int ProbeAs(uid_t uid, const std::string& probe, const std::string& socket) {
  const std::string id = std::to_string(uid);
  return RunToEnd({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", probe, socket});
}

unsigned ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

struct PeerCase {
  const char* name;
  std::vector<std::string> args;
  bool admitted;
};

TEST(RunnerSecurity, PeerOfAnotherUidIsRefusedUnlessAllowed) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to act as a second user";
  TempDir tools;
  ::chmod(tools.Path().c_str(), 0755);
  const std::string probe = ProbeIn(tools);
  const std::vector<PeerCase> cases = {
      {"no allowance", {}, false},
      {"another uid allowed", {"--allow-uid", "4243"}, false},
      {"its uid allowed", {"--allow-uid", "4242"}, true},
      {"its gid allowed", {"--allow-gid", "4242"}, true},
  };
  for (const PeerCase& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);  // root's and not writable by others: trusted
    const std::string socket = dir.Path() + "/1.sock";
    std::vector<std::string> args = {"--listen", socket};
    args.insert(args.end(), test.args.begin(), test.args.end());
    RunnerProcess runner(QV_GUEST_RUNNER, args);
    ASSERT_TRUE(WaitUntil([&] { return ::access(socket.c_str(), F_OK) == 0; })) << runner.StandardError();
    // Loosened by hand: the peer check must hold without the mode's help.
    ::chmod(socket.c_str(), 0666);

    const int outcome = ProbeAs(OtherUid, probe, socket);
    EXPECT_EQ(outcome, test.admitted ? ProbeAdmitted : ProbeClosedUnanswered);
    const std::string log = runner.StandardError();
    EXPECT_EQ(log.find("refused a connection from uid 4242") != std::string::npos, !test.admitted) << log;

    // The runner's own user is served either way.
    FrameClient own = FrameClient::Connect(socket);
    EXPECT_EQ(own.Attach(), 0u);
  }
}

// A host of another user: connected by a thread whose own effective ids
// (raw system calls change the calling thread alone) are the peer's for
// the connect, which is when the kernel records a peer's credentials.
FrameClient ConnectAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::string& socket) {
  int fd = -1;
  std::thread([&] {
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
        ::syscall(SYS_setresgid, -1, gid, -1) != 0 || ::syscall(SYS_setresuid, -1, uid, -1) != 0) {
      return;
    }
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = UnixAddress(socket);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
    }
  }).join();  // the thread's ids end with it
  EXPECT_GE(fd, 0) << "cannot connect as uid " << uid;
  FrameClient client(fd);
  EXPECT_EQ(client.Attach(), 0u);
  return client;
}

constexpr gid_t OtherGroups[] = {4250, 4251};
constexpr std::uint32_t SharedUnit = 7;

// A marker for a sleeper, unique to the case: sleep's argument.
std::string SleepMarker() {
  static int counter = 0;
  return "7400." + std::to_string(::getpid()) + std::to_string(++counter);
}

// The live processes whose command line is `sleep marker`.
std::vector<pid_t> Sleepers(const std::string& marker) {
  const std::string wanted = std::string("sleep") + '\0' + marker + '\0';
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Read plainly: a process may end between the open and the read, which
    // fails then (ESRCH), and a stream buffer would throw.
    const int cmdline = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (cmdline < 0) {
      continue;
    }
    char text[256];
    const ssize_t got = ::read(cmdline, text, sizeof text);
    ::close(cmdline);
    if (got == static_cast<ssize_t>(wanted.size()) && wanted.compare(0, wanted.size(), text, wanted.size()) == 0) {
      found.push_back(static_cast<pid_t>(std::atol(entry.path().filename().c_str())));
    }
  }
  return found;
}

bool SleeperRuns(const std::string& marker) { return !Sleepers(marker).empty(); }

// A failed case must not leave sleepers behind.
struct SleeperSweep {
  std::string marker;
  ~SleeperSweep() {
    for (pid_t pid : Sleepers(marker)) {
      ::kill(pid, SIGKILL);
    }
  }
};

// A sleeper run that says when it has started: a kill sent from another
// link after the line arrives cannot come before the run's request was
// taken, and so cannot miss it.
std::vector<std::string> AnnouncedSleeper(const std::string& marker) {
  return {"sh", "-c", "echo started; exec sleep $0", marker};
}

void ExpectStarted(FrameClient& host) {
  std::string output;
  EXPECT_TRUE(WaitUntil([&] {
    for (const GuestMessageView& message : host.ReadMessages()) {
      output += message.text;
    }
    return output == "started\n";
  })) << output;
}

struct UserCase {
  const char* name;
  std::vector<std::string> args;
  const char* ids;       // what `id -u; id -g; id -G` prints in the peer's run
  bool killsRootsRuns;   // a kill of a unit number from the peer reaches root's run of it
};

// With another uid admitted, a root runner starts that peer's runs as the
// peer (uid, gid and the groups it connected with), and the peer's kills
// reach its own runs only; --run-as-runner runs them as root, sharing
// root's unit numbers. Under each containment, since each starts programs
// its own way.
TEST(RunnerSecurity, AnAdmittedPeerRunsAsItselfAndEndsOnlyItsOwnRuns) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to act as a second user";
  const std::vector<UserCase> cases = {
      {"as the peer", {}, "4242\n4242\n4242 4250 4251\n", false},
      {"as the runner", {"--run-as-runner"}, "0\n0\n0\n", true},
  };
  for (const char* containment : {"auto", "subreaper"}) {
    for (const UserCase& test : cases) {
      SCOPED_TRACE(std::string(test.name) + ", containment " + containment);
      TempDir dir;
      ::chmod(dir.Path().c_str(), 0755);
      const std::string socket = dir.Path() + "/1.sock";
      std::vector<std::string> args = {"--listen", socket, "--allow-uid", "4242", "--containment", containment};
      args.insert(args.end(), test.args.begin(), test.args.end());
      RunnerProcess runner(QV_GUEST_RUNNER, args);
      ASSERT_TRUE(WaitUntil([&] { return ::access(socket.c_str(), F_OK) == 0; })) << runner.StandardError();
      const std::vector<gid_t> groups(std::begin(OtherGroups), std::end(OtherGroups));
      FrameClient peer = ConnectAs(OtherUid, OtherUid, groups, socket);
      FrameClient root = FrameClient::Connect(socket);
      ASSERT_EQ(root.Attach(), 0u);

      peer.SendFrame(RunMessage(1, {"sh", "-c", "id -u; id -g; id -G"}));
      const RunResult ids = peer.CollectRun();
      EXPECT_EQ(ids.output, test.ids);
      EXPECT_EQ(ids.exitCode, 0u);

      // Root's run of a unit number, and a kill of that number from the peer.
      const SleeperSweep rootSleeper{SleepMarker()};
      root.SendFrame(RunMessage(SharedUnit, AnnouncedSleeper(rootSleeper.marker)));
      ExpectStarted(root);
      ASSERT_TRUE(WaitUntil([&] { return SleeperRuns(rootSleeper.marker); }));
      peer.SendFrame(KillMessage(SharedUnit));
      ExpectPong(peer, 2);  // the kill has been served
      if (test.killsRootsRuns) {
        EXPECT_EQ(root.CollectRun().exitCode, 128u + SIGKILL);
      } else {
        EXPECT_TRUE(SleeperRuns(rootSleeper.marker)) << "the peer ended root's run";
        root.SendFrame(KillMessage(SharedUnit));
        EXPECT_EQ(root.CollectRun().exitCode, 128u + SIGKILL);
      }

      // The peer's own run of that number, ended from another of its links.
      const SleeperSweep peerSleeper{SleepMarker()};
      peer.SendFrame(RunMessage(SharedUnit, AnnouncedSleeper(peerSleeper.marker)));
      ExpectStarted(peer);
      FrameClient peerAgain = ConnectAs(OtherUid, OtherUid, groups, socket);
      peerAgain.SendFrame(KillMessage(SharedUnit));
      EXPECT_EQ(peer.CollectRun().exitCode, 128u + SIGKILL) << "the peer could not end its own run";
    }
  }
}

TEST(RunnerSecurity, SocketModeIsFixedWhateverTheUmaskAndAMissingDirectoryIsCreatedPrivate) {
  struct ModeCase {
    const char* name;
    std::vector<std::string> extra;
    unsigned socketMode;
  };
  const std::vector<ModeCase> cases = {
      {"own uid only", {}, 0600},
      {"others admitted by the peer check", {"--allow-gid", "4242"}, 0666},
  };
  for (const ModeCase& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    const std::string created = dir.Path() + "/run";
    const std::string socket = created + "/1.sock";
    std::string command = "umask 000 && exec \"$0\" --listen \"$1\"";
    std::vector<std::string> args = {"-c", "", QV_GUEST_RUNNER, socket};
    for (const std::string& arg : test.extra) {
      command += " '" + arg + "'";
    }
    args[1] = command;
    RunnerProcess runner("/bin/sh", args);
    ASSERT_TRUE(WaitUntil([&] { return ::access(socket.c_str(), F_OK) == 0; })) << runner.StandardError();
    EXPECT_EQ(ModeOf(created), 0700u);
    EXPECT_EQ(ModeOf(socket), test.socketMode);
    FrameClient client = FrameClient::Connect(socket);
    EXPECT_EQ(client.Attach(), 0u);
  }
}

TEST(RunnerSecurity, UntrustedListenDirectoryIsRefusedSayingWhichAndWhy) {
  enum class Fault { OtherOwner, WorldWritable, SymbolicLink };
  struct DirCase {
    const char* name;
    Fault fault;
    const char* why;  // in the runner's message
  };
  const std::vector<DirCase> cases = {
      {"owned by another uid", Fault::OtherOwner, "owned by uid 4242"},
      {"writable by everyone", Fault::WorldWritable, "unsafe permissions 0777"},
      {"a symbolic link to a good one", Fault::SymbolicLink, "symbolic link"},
  };
  for (const DirCase& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir base;
    const std::string real = base.Path() + "/real";
    const std::string dir = base.Path() + "/endpoints";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    switch (test.fault) {
      case Fault::OtherOwner:
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chown(dir.c_str(), OtherUid, OtherUid), 0);
        break;
      case Fault::WorldWritable:
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
        break;
      case Fault::SymbolicLink:
        ASSERT_EQ(::symlink(real.c_str(), dir.c_str()), 0);
        break;
    }
    const std::string socket = dir + "/1.sock";
    RunnerProcess runner(QV_GUEST_RUNNER, {"--listen", socket});
    int status = 0;
    ASSERT_TRUE(runner.WaitExit(status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    const std::string log = runner.StandardError();
    EXPECT_NE(log.find("directory " + dir), std::string::npos) << log;
    EXPECT_NE(log.find(test.why), std::string::npos) << log;
    EXPECT_NE(::access(socket.c_str(), F_OK), 0) << "a socket was made in an untrusted directory";
    EXPECT_NE(::access((real + "/1.sock").c_str(), F_OK), 0) << "a socket was made behind the link";
  }
}

}  // namespace
