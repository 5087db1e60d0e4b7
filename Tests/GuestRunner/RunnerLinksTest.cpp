// Many links on one runner: kills across links, links that go away, hosts
// that send nonsense, and the stdio and device endpoints.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "RunnerHarness.h"

namespace {


// Reads the first output text of a run started with `echo ...` in front.
std::string FirstLine(FrameClient& client) {
  const std::vector<GuestMessageView> messages = client.ReadMessages();
  if (messages.empty() || messages[0].kind != qv::KindOutput) {
    ADD_FAILURE() << "no output line";
    return {};
  }
  return messages[0].text;
}

std::vector<pid_t> Pids(const std::string& line) {
  std::istringstream in(line);
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) {
    pids.push_back(pid);
  }
  return pids;
}

TEST(RunnerLinks, KillFromAnotherLinkEndsEveryRunOfThatUnitOnly) {
  // Four loops for four links: the kill reaches runs that other threads own.
  ListeningRunner runner(QV_GUEST_RUNNER, std::vector<std::string>{"--threads", "4"});
  FrameClient first = AttachedClient(runner.SocketPath());
  FrameClient second = AttachedClient(runner.SocketPath());
  FrameClient other = AttachedClient(runner.SocketPath());
  FrameClient killer = AttachedClient(runner.SocketPath());

  first.SendFrame(RunMessage(9, {"sleep", "1000"}));
  second.SendFrame(RunMessage(9, {"sleep", "1000"}));
  other.SendFrame(RunMessage(10, {"sleep", "1000"}));
  ExpectPong(first, 9);  // the runs have started once their links answer
  ExpectPong(second, 9);
  ExpectPong(other, 10);

  killer.SendFrame(KillMessage(9));
  EXPECT_EQ(first.CollectRun().exitCode, 137u);
  EXPECT_EQ(second.CollectRun().exitCode, 137u);
  Bytes nothing;
  EXPECT_FALSE(killer.ReadFrame(nothing, std::chrono::milliseconds(100))) << "a kill is not answered";

  // Unit 10's run was left alone: its link answers a ping, not an exit.
  ExpectPong(other, 10);
  other.SendFrame(KillMessage(10));
  EXPECT_EQ(other.CollectRun().exitCode, 137u);
}

TEST(RunnerLinks, LinkClosedMidRunKillsTheWholeProcessGroup) {
  ListeningRunner runner(QV_GUEST_RUNNER);
  FrameClient client = AttachedClient(runner.SocketPath());
  client.SendFrame(RunMessage(3, {"sh", "-c", "sleep 1000 & echo $$ $!; wait"}));
  const std::vector<pid_t> pids = Pids(FirstLine(client));
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) {
    EXPECT_TRUE(ProcessAlive(pid));
  }

  client.Close();
  for (pid_t pid : pids) {
    EXPECT_TRUE(WaitProcessGone(pid)) << "process " << pid << " outlived its link";
  }
  FrameClient later = AttachedClient(runner.SocketPath());
  ExpectPong(later, 3);
}

TEST(RunnerLinks, WhatACommandLeavesBehindIsReapedNotLeftAZombie) {
  ListeningRunner runner(QV_GUEST_RUNNER, std::vector<std::string>{"--threads", "2"});
  FrameClient client = AttachedClient(runner.SocketPath());
  // The shell ends at once; its background child outlives it, comes to the
  // runner as subreaper, and ends a little later.
  client.SendFrame(RunMessage(5, {"sh", "-c", "sleep 0.3 & echo $!"}));
  const RunResult result = client.CollectRun();
  const std::vector<pid_t> pids = Pids(result.output);
  ASSERT_EQ(pids.size(), 1u) << result.output;
  EXPECT_EQ(result.exitCode, 0u);
  // Gone even as a zombie: kill(pid, 0) still finds a zombie nobody reaped.
  EXPECT_TRUE(WaitUntil([&] { return ::kill(pids[0], 0) != 0 && errno == ESRCH; }))
      << "process " << pids[0] << " was left unreaped";
  ExpectPong(client, 5);
}

TEST(RunnerLinks, BadOptionsAreRefusedWithExitCode2) {
  struct BadOptions {
    std::vector<std::string> args;
    const char* named;  // the option the complaint must name
  };
  const std::vector<BadOptions> cases = {
      {{"--listen", "/nonexistent/1.sock", "--threads", "0"}, "--threads"},
      {{"--listen", "/nonexistent/1.sock", "--threads", "many"}, "--threads"},
      {{"--listen", "/nonexistent/1.sock", "--threads", "-3"}, "--threads"},
      {{"--listen", "/nonexistent/1.sock", "--threads", "100000"}, "--threads"},
      {{"--listen", "/nonexistent/1.sock", "--threads"}, "--threads"},
      {{"--stdio", "--threads", "2"}, "--threads"},
      {{"--listen", "/nonexistent/1.sock", "--allow-uid", "someone"}, "--allow-"},
      {{"--listen", "/nonexistent/1.sock", "--allow-gid", "-1"}, "--allow-"},
      {{"--listen", "/nonexistent/1.sock", "--allow-uid", "4294967295"}, "--allow-"},
      {{"--listen", "/nonexistent/1.sock", "--allow-gid"}, "--allow-"},
      {{"--stdio", "--allow-uid", "4242"}, "--allow-"},
      {{"--stdio", "--containment", "jail"}, "--containment"},
      {{"--device", "/dev/null", "--device", "/dev/null"}, "--device"},
      {{"--device", "/dev/null", "--stdio"}, "--device"},
      {{"--device", "/dev/null", "--device"}, "--device"},
  };
  for (const BadOptions& bad : cases) {
    SCOPED_TRACE(::testing::PrintToString(bad.args));
    RunnerProcess process(QV_GUEST_RUNNER, bad.args);
    int status = 0;
    ASSERT_TRUE(process.WaitExit(status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(process.StandardError().find(bad.named), std::string::npos) << process.StandardError();
  }
}

struct MalformedCase {
  const char* name;
  Bytes frame;  // sent whole, length word included
};

std::vector<MalformedCase> MalformedMessages() {
  Bytes ping = PingMessage(1);
  Bytes run = RunMessage(1, {"true", "x"});
  Bytes trailing = run;
  trailing.push_back('z');
  trailing = WithWord(trailing, 16, static_cast<std::uint32_t>(trailing.size() - 24));
  Bytes longPing = ping;
  longPing.resize(32);
  longPing = WithWord(longPing, 16, 8);
  const Bytes tooLong = WithWord(Framed(Bytes(8193, 0)), 0, 8193);
  return {
      {"frame longer than a message may be", tooLong},
      {"empty frame", Framed({})},
      {"shorter than a header and kind", Framed(Bytes(ping.begin(), ping.begin() + 20))},
      {"guest tag", Framed(WithWord(ping, 0, 0x67757374))},
      {"other service", Framed(WithWord(ping, 8, 0x12345678))},
      {"payload length beyond the frame", Framed(WithWord(ping, 16, 5))},
      {"payload length wrapping in 32 bits", Framed(WithWord(ping, 16, 0xFFFFFFFCu))},
      {"unknown kind", Framed(WithWord(ping, 24, 2))},
      {"kind zero", Framed(WithWord(ping, 24, 0))},
      {"ping with a payload", Framed(longPing)},
      {"kill with a payload", Framed(WithWord(longPing, 24, 6))},
      {"run shorter than its count word", Framed(WithWord(ping, 24, 3))},
      {"run with a negative count", Framed(WithWord(run, 28, 0xFFFFFFFFu))},
      {"run counting more strings than it holds", Framed(WithWord(run, 28, 3))},
      {"run counting fewer strings than it holds", Framed(WithWord(run, 28, 1))},
      {"run with bytes after its last string", Framed(trailing)},
      {"second attach request on a socket link", Framed(AttachRequest(1, 1))},
  };
}

TEST(RunnerLinks, MalformedMessageClosesOnlyThatLinkWithOneLineOnStderr) {
  ListeningRunner runner(QV_GUEST_RUNNER);
  FrameClient bystander = AttachedClient(runner.SocketPath());
  bystander.SendFrame(RunMessage(4, {"sleep", "1000"}));

  std::size_t lines = 0;
  for (const MalformedCase& test : MalformedMessages()) {
    SCOPED_TRACE(test.name);
    FrameClient client = AttachedClient(runner.SocketPath());
    client.SendRaw(test.frame);
    EXPECT_TRUE(client.WaitClosed());
    ++lines;
    const std::string log = runner.Process().StandardError();
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), lines) << log;
    ExpectPong(bystander, 4);
  }
  // The bystander's run survived all of it.
  bystander.SendFrame(KillMessage(4));
  EXPECT_EQ(bystander.CollectRun().exitCode, 137u);
}

TEST(RunnerLinks, BadAttachRequestClosesTheLinkUnanswered) {
  ListeningRunner runner(QV_GUEST_RUNNER);
  const std::vector<MalformedCase> cases = {
      {"short", Framed(Bytes(100, 0))},
      {"a ping instead", Framed(PingMessage(1))},
      {"word 1 not 1", Framed(WithWord(AttachRequest(1, 1), 4, 0))},
      {"other service", Framed(WithWord(AttachRequest(1, 1), 8, 0))},
  };
  for (const MalformedCase& test : cases) {
    SCOPED_TRACE(test.name);
    FrameClient client = FrameClient::Connect(runner.SocketPath());
    client.SendRaw(test.frame);
    Bytes answer;
    EXPECT_FALSE(client.ReadFrame(answer));
    EXPECT_EQ(client.FramesRead(), 0u);
  }
  FrameClient good = AttachedClient(runner.SocketPath());
  ExpectPong(good, 1);
}

TEST(RunnerLinks, SixtyFourLinksRunAtOnceEachGettingItsOwnResult) {
  constexpr int Links = 64;
  ListeningRunner runner(QV_GUEST_RUNNER);
  std::vector<FrameClient> clients;
  clients.reserve(Links);
  for (int i = 0; i < Links; ++i) {
    clients.push_back(AttachedClient(runner.SocketPath()));
  }
  // All start before any is read, so they run side by side.
  for (int i = 0; i < Links; ++i) {
    clients[i].SendFrame(RunMessage(100 + i, {"sh", "-c", "sleep 0.2; seq $1 $(($1 + 999)); exit $1", "sh",
                                              std::to_string(i)}));
  }
  for (int i = 0; i < Links; ++i) {
    SCOPED_TRACE(i);
    std::string expected;
    for (int n = i; n < i + 1000; ++n) {
      expected += std::to_string(n) + "\n";
    }
    const RunResult result = clients[i].CollectRun();
    EXPECT_EQ(result.exitCode, static_cast<std::uint32_t>(i));
    EXPECT_EQ(result.output, expected);
  }
}

TEST(RunnerLinks, StdioServesOneLinkAndEndsWhenItCloses) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  RunnerProcess process(QV_GUEST_RUNNER, {"--stdio"}, ends[1], ends[1]);
  ::close(ends[1]);
  FrameClient client(ends[0]);
  ASSERT_EQ(client.Attach(), 0u);
  ExpectPong(client, 6);
  client.SendFrame(RunMessage(6, {"sh", "-c", "echo via stdio; exit 7"}));
  const RunResult result = client.CollectRun();
  EXPECT_EQ(result.output, "via stdio\n");
  EXPECT_EQ(result.exitCode, 7u);

  client.SendFrame(RunMessage(6, {"sh", "-c", "echo $$; exec sleep 1000"}));
  const std::vector<pid_t> pids = Pids(FirstLine(client));
  ASSERT_EQ(pids.size(), 1u);
  client.Close();
  int status = 0;
  ASSERT_TRUE(process.WaitExit(status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(WaitProcessGone(pids[0]));
}

// A pseudo-terminal stands in for a VM's serial port: the runner opens the
// terminal side as its device and must make it raw; the test is the host.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    name_ = ::ptsname(master_);
  }
  int TakeMaster() { return std::exchange(master_, -1); }
  const std::string& Name() const { return name_; }
  ~PseudoTerminal() {
    if (master_ >= 0) {
      ::close(master_);
    }
  }

 private:
  int master_ = -1;
  std::string name_;
};

// Starts a runner on the terminal's device side and waits until it is
// serving: the terminal starts cooked (echoing, mapping line ends), and the
// runner has made it raw once it is ready.
bool MadeRaw(int master) {
  termios mode{};
  return ::tcgetattr(master, &mode) == 0 && (mode.c_lflag & (ECHO | ICANON)) == 0;
}

void StartOnDevice(int master, const std::string& device, std::unique_ptr<RunnerProcess>& process) {
  process = std::make_unique<RunnerProcess>(QV_GUEST_RUNNER, std::vector<std::string>{"--device", device});
  EXPECT_TRUE(WaitUntil([&] { return MadeRaw(master); })) << "the runner did not make its device raw";
}

// A runner serving one pseudo-terminal, with the test as its host.
struct DeviceRunner {
  DeviceRunner() : master(terminal.TakeMaster()), host(master) { StartOnDevice(master, terminal.Name(), process); }

  PseudoTerminal terminal;
  int master;
  FrameClient host;
  std::unique_ptr<RunnerProcess> process;
};

TEST(RunnerLinks, DeviceServesAFreshHostThatAttachesWithoutAHangUpBetween) {
  DeviceRunner device;
  FrameClient& host = device.host;

  ASSERT_EQ(host.Attach(), 0u);
  ExpectPong(host, 11);
  // Binary bytes pass the terminal untouched (no echo, no CR/LF mapping).
  host.SendFrame(RunMessage(11, {"printf", "a\\nb\\r\\003\\377"}));
  const RunResult result = host.CollectRun();
  EXPECT_EQ(result.output, "a\nb\r\003\377");
  EXPECT_EQ(result.exitCode, 0u);

  host.SendFrame(RunMessage(11, {"sh", "-c", "echo $$; exec sleep 1000"}));
  const std::vector<pid_t> pids = Pids(FirstLine(host));
  ASSERT_EQ(pids.size(), 1u);

  // A new host begins with its attach: the old host's run is killed and
  // nothing of it reaches the new one.
  EXPECT_EQ(host.Attach(), 0u);
  EXPECT_TRUE(WaitProcessGone(pids[0]));
  ExpectPong(host, 12);

  // Nonsense from a host makes the runner ignore it until it hangs up,
  // never exit: the port is still the runner's to serve.
  host.SendFrame(WithWord(PingMessage(12), 0, 0));
  Bytes nothing;
  EXPECT_FALSE(host.ReadFrame(nothing, std::chrono::milliseconds(200)));
  EXPECT_NE(device.process->StandardError().find("ignoring the host"), std::string::npos);
  int status = 0;
  EXPECT_EQ(::waitpid(device.process->Pid(), &status, WNOHANG), 0) << "the runner exited";
}

TEST(RunnerLinks, DeviceHostHangingUpMidRunGetsItsRunKilledAndTheRunnerWaits) {
  DeviceRunner device;
  FrameClient& host = device.host;

  ASSERT_EQ(host.Attach(), 0u);
  host.SendFrame(RunMessage(13, {"sh", "-c", "echo $$; exec sleep 1000"}));
  const std::vector<pid_t> pids = Pids(FirstLine(host));
  ASSERT_EQ(pids.size(), 1u);

  host.Close();  // the terminal hangs up, as a port does when its host leaves
  EXPECT_TRUE(WaitProcessGone(pids[0]));
  int status = 0;
  EXPECT_EQ(::waitpid(device.process->Pid(), &status, WNOHANG), 0) << "the runner exited instead of waiting";
}

TEST(RunnerLinks, DeviceCarriesOutputLargerThanItsPassageWholeInOrderAndAnswersBetween) {
  // More than the pipe a device's frames pass through, from a host that
  // reads slower than the command writes, then a ping: every byte in order,
  // and the small answer after it.
  DeviceRunner device;
  FrameClient& host = device.host;
  ASSERT_EQ(host.Attach(), 0u);
  host.SendFrame(RunMessage(21, {"seq", "1", "200000"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it fill what it can
  const RunResult result = host.CollectRun();
  std::string expected;
  for (int i = 1; i <= 200000; ++i) {
    expected += std::to_string(i) + "\n";
  }
  EXPECT_EQ(result.exitCode, 0u);
  ASSERT_EQ(result.output.size(), expected.size());
  EXPECT_TRUE(result.output == expected) << "the output came out of order or changed";
  ExpectPong(host, 21);
}

// A terminal pair standing in for one of a VM's ports, its host end
// attached by the test.
struct Port {
  Port() : device(terminal.Name()), master(terminal.TakeMaster()), host(master) {}
  PseudoTerminal terminal;
  std::string device;
  int master;
  FrameClient host;
};

// A runner serving `ports`, with `extra` options; false when it did not come
// up (its standard error says why).
std::unique_ptr<RunnerProcess> ServePorts(const std::vector<Port*>& ports, std::vector<std::string> extra) {
  for (Port* port : ports) {
    extra.insert(extra.end(), {"--device", port->device});
  }
  auto process = std::make_unique<RunnerProcess>(QV_GUEST_RUNNER, extra);
  const bool raw = WaitUntil([&] {
    return std::all_of(ports.begin(), ports.end(), [](Port* port) { return MadeRaw(port->master); });
  });
  return raw ? std::move(process) : nullptr;
}

// The pid of a `sleep 1000` started on the port's host with `unit`.
pid_t StartSleeper(Port& port, std::uint32_t unit) {
  port.host.SendFrame(RunMessage(unit, {"sh", "-c", "echo $$; exec sleep 1000"}));
  const std::vector<pid_t> pids = Pids(FirstLine(port.host));
  return pids.size() == 1 ? pids[0] : -1;
}

class GuestUnits : public ::testing::TestWithParam<const char*> {};

TEST_P(GuestUnits, AKillOnAnyPortEndsTheUnitOnEveryPortOfEveryRunnerOfTheGuest) {
  // One guest: runner P serves ports a and b, runner Q ports c and d, both
  // naming the same peer directory. Runner R serves port e of another guest.
  TempDir dir;
  const std::string peers = dir.Path() + "/peers";
  Port a, b, c, d, e;
  const std::vector<std::string> options = {"--containment", GetParam(), "--peer-dir", peers};
  std::unique_ptr<RunnerProcess> p = ServePorts({&a, &b}, options);
  if (p == nullptr && std::string(GetParam()) == "cgroup") {
    GTEST_SKIP() << "no cgroup containment here";
  }
  ASSERT_NE(p, nullptr) << "runner P did not serve its ports";
  std::unique_ptr<RunnerProcess> q = ServePorts({&c, &d}, options);
  std::unique_ptr<RunnerProcess> r = ServePorts({&e}, {"--containment", GetParam()});
  ASSERT_NE(q, nullptr) << "runner Q did not serve its ports";
  ASSERT_NE(r, nullptr) << "runner R did not serve its port";
  for (Port* port : {&a, &b, &c, &d, &e}) {
    ASSERT_EQ(port->host.Attach(), 0u);
  }
  const pid_t onA = StartSleeper(a, 7);
  const pid_t onB = StartSleeper(b, 7);
  const pid_t onC = StartSleeper(c, 7);
  const pid_t otherUnit = StartSleeper(d, 8);
  const pid_t otherGuest = StartSleeper(e, 7);
  for (pid_t pid : {onA, onB, onC, otherUnit, otherGuest}) {
    ASSERT_GT(pid, 0);
  }

  // From the port in the middle: its own runner's other port and the other
  // runner's port alike.
  b.host.SendFrame(KillMessage(7));
  EXPECT_EQ(b.host.CollectRun().exitCode, 137u);
  EXPECT_EQ(a.host.CollectRun().exitCode, 137u) << "the kill missed another port of its runner";
  EXPECT_EQ(c.host.CollectRun().exitCode, 137u) << "the kill missed the guest's other runner";
  for (pid_t pid : {onA, onB, onC}) {
    EXPECT_TRUE(WaitProcessGone(pid));
  }
  EXPECT_TRUE(ProcessAlive(otherUnit)) << "the kill reached another unit";
  EXPECT_TRUE(ProcessAlive(otherGuest)) << "the kill reached a runner of another guest";
  ExpectPong(d.host, 8);
  ExpectPong(e.host, 7);

  // A port's next host ends only that port's runs, not the unit's elsewhere.
  const pid_t again = StartSleeper(c, 9);
  ASSERT_GT(again, 0);
  ASSERT_EQ(c.host.Attach(), 0u);
  EXPECT_TRUE(WaitProcessGone(again));
  EXPECT_TRUE(ProcessAlive(otherUnit)) << "a detach on one port ended another port's run";

  // And back the other way, from runner P to runner Q.
  a.host.SendFrame(KillMessage(8));
  EXPECT_EQ(d.host.CollectRun().exitCode, 137u);
  EXPECT_TRUE(WaitProcessGone(otherUnit));
  e.host.SendFrame(KillMessage(7));
  EXPECT_EQ(e.host.CollectRun().exitCode, 137u);
}

INSTANTIATE_TEST_SUITE_P(ByMechanism, GuestUnits, ::testing::Values("subreaper", "cgroup"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A runner's kill for its peers; `tag` other than the service's makes it
// one that must be ignored.
Bytes PeerKill(std::uint32_t unit, std::uint32_t tag = qv::TagService) {
  Bytes message(8, 0);
  qv::StoreWord(message.data(), 0, tag);
  qv::StoreWord(message.data(), 4, unit);
  return message;
}

// The sockets in dir, by path.
std::vector<std::string> SocketsIn(const std::string& dir) {
  std::vector<std::string> sockets;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    return sockets;
  }
  while (const dirent* entry = ::readdir(listing)) {
    struct stat info {};
    const std::string path = dir + "/" + entry->d_name;
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      sockets.push_back(path);
    }
  }
  ::closedir(listing);
  return sockets;
}

// Sends `message` to every socket in dir from a process of uid (-1: this
// process's); how many sends the kernel took, or -1.
int SendToPeers(const std::string& dir, const Bytes& message, int uid) {
  const std::vector<std::string> sockets = SocketsIn(dir);
  const pid_t child = ::fork();
  if (child == 0) {
    if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                     ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(255);
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    int taken = 0;
    for (const std::string& path : sockets) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      taken += ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                        sizeof address) == static_cast<ssize_t>(message.size());
    }
    ::_exit(taken);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RunnerLinks, PeerKillsComeFromTheRunnersOwnUserAloneAndWhole) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as a second user";
  }
  constexpr int OtherUid = 4242;
  TempDir dir;
  const std::string peers = dir.Path() + "/peers";
  Port port, second;
  std::unique_ptr<RunnerProcess> runner = ServePorts({&port, &second}, {"--peer-dir", peers});
  ASSERT_NE(runner, nullptr);
  ASSERT_EQ(port.host.Attach(), 0u);
  ASSERT_EQ(second.host.Attach(), 0u);
  const pid_t target = StartSleeper(port, 7);
  const pid_t witness = StartSleeper(second, 8);
  ASSERT_GT(target, 0);
  ASSERT_GT(witness, 0);

  // Another user cannot reach the runner's socket at all.
  EXPECT_EQ(SendToPeers(peers, PeerKill(7), OtherUid), 0) << "another uid reached a peer socket";
  // Opened up by mistake, the sender's credentials still refuse it; so are a
  // message of the wrong kind and one of the wrong size from the right user.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(peers.c_str(), 0755), 0);
  for (const std::string& socket : SocketsIn(peers)) {
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  }
  EXPECT_EQ(SendToPeers(peers, PeerKill(7), OtherUid), 1);
  EXPECT_EQ(SendToPeers(peers, PeerKill(7, qv::TagHost), -1), 1);
  Bytes longer = PeerKill(7);
  longer.push_back(0);
  EXPECT_EQ(SendToPeers(peers, longer, -1), 1);
  // Datagrams are taken in order: once this one has ended unit 8, the ones
  // before it have been judged.
  EXPECT_EQ(SendToPeers(peers, PeerKill(8), -1), 1);
  EXPECT_EQ(second.host.CollectRun().exitCode, 137u);
  EXPECT_TRUE(ProcessAlive(target)) << "a forged or malformed kill was applied";
  EXPECT_EQ(SendToPeers(peers, PeerKill(7), -1), 1);
  EXPECT_EQ(port.host.CollectRun().exitCode, 137u);
}

}  // namespace
