// What a careless or hostile host cannot do to a listening runner: grow it
// by pinging without reading, hold it with connections that never attach,
// stop it by using up its descriptors or by not reading its standard
// error; and what the runner must not do to output: hide text behind a NUL.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RunnerHarness.h"

namespace {


std::set<int> OpenDescriptors(pid_t pid) {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// Closed by the runner with nothing sent first: end of stream, or a reset
// when the runner closed it with our bytes still unread.
bool IsClosedByPeer(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 0) != 1) {
    return false;
  }
  char byte;
  const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// A host's socket held as a plain descriptor, for hosts that misbehave.
class RawHost {
 public:
  explicit RawHost(const std::string& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
  }
  RawHost(RawHost&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawHost& operator=(RawHost&&) = delete;
  ~RawHost() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int Fd() const { return fd_; }
  void Send(const Bytes& bytes) const { EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // Attaches as FrameClient::Attach does, reading exactly the answer.
  void Attach() const {
    Send(Framed(AttachRequest(1, 1)));
    std::uint8_t answer[8];
    std::size_t got = 0;
    while (got < sizeof answer) {
      pollfd ready{fd_, POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 30000), 1);
      const ssize_t n = ::read(fd_, answer + got, sizeof answer - got);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(WordAt(Bytes(answer, answer + sizeof answer), 4), 0u);
  }
  static Bytes Framed(const Bytes& payload) {
    Bytes frame(4);
    PutWord(frame, 0, static_cast<std::uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
  }

 private:
  int fd_;
};

// Each pong comes back in a frame of its own: length word and 28 bytes.
constexpr std::size_t PongFrameBytes = 4 + 28;
// The runner's own bound is about 360 KiB per link (LinkSession.h); this
// leaves room for the allocator's rounding and a sanitizer's overhead.
constexpr long FloodBoundPerLink = 512L * 1024;
constexpr long FixedSlack = 16L * 1024 * 1024;
// ThreadSanitizer shadows each byte the runner touches with several more
// (its documented overhead is 5 to 10 times).
#if defined(__SANITIZE_THREAD__)
constexpr long ShadowFactor = 5;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr long ShadowFactor = 5;
#else
constexpr long ShadowFactor = 1;
#endif
#else
constexpr long ShadowFactor = 1;
#endif

// AddressSanitizer keeps freed memory in quarantine, which would count
// every frame the runner ever freed; the runner started meanwhile has none.
class NoQuarantine {
 public:
  NoQuarantine() {
    const char* options = std::getenv("ASAN_OPTIONS");
    saved_ = options != nullptr ? options : "";
    had_ = options != nullptr;
    ::setenv("ASAN_OPTIONS", (saved_ + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
  }
  ~NoQuarantine() {
    if (had_) {
      ::setenv("ASAN_OPTIONS", saved_.c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }
  NoQuarantine(const NoQuarantine&) = delete;
  NoQuarantine& operator=(const NoQuarantine&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(RunnerLimits, HostsThatPingWithoutReadingHoldTheRunnerUnderItsBoundAndLoseNoAnswer) {
  constexpr int Links = 32;
  constexpr int PingsPerSend = 512;
  const NoQuarantine quarantine;
  ListeningRunner runner(QV_GUEST_RUNNER);
  std::vector<RawHost> hosts;
  for (int i = 0; i < Links; ++i) {
    hosts.emplace_back(runner.SocketPath());
    hosts.back().Attach();
    ::fcntl(hosts.back().Fd(), F_SETFL, O_NONBLOCK);
  }
  const long before = runner.Process().ResidentBytes();

  Bytes burst;
  for (int i = 0; i < PingsPerSend; ++i) {
    const Bytes ping = RawHost::Framed(PingMessage(7));
    burst.insert(burst.end(), ping.begin(), ping.end());
  }
  // Send until no link takes more for a while: the runner has stopped
  // reading every one of them.
  std::vector<std::size_t> sent(Links, 0);
  for (bool progress = true; progress;) {
    progress = false;
    for (int i = 0; i < Links; ++i) {
      pollfd ready{hosts[i].Fd(), POLLOUT, 0};
      if (::poll(&ready, 1, i == 0 ? 300 : 0) != 1) {
        continue;
      }
      const ssize_t wrote = ::send(hosts[i].Fd(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (wrote > 0) {
        sent[i] += static_cast<std::size_t>(wrote);
        progress = true;
      }
    }
  }
  const long during = runner.Process().ResidentBytes();
  EXPECT_LT(during - before, (Links * FloodBoundPerLink + FixedSlack) * ShadowFactor)
      << "RSS before " << before << ", while flooded " << during;

  // Nothing was dropped to keep that bound: every whole ping is answered.
  for (int i = 0; i < Links; ++i) {
    SCOPED_TRACE(i);
    const std::size_t frameBytes = 4 + 28;
    const std::size_t pongs = sent[i] / frameBytes;
    if (sent[i] % frameBytes != 0) {
      // Finish the ping cut in two, so that it too is answered.
      const Bytes ping = RawHost::Framed(PingMessage(7));
      const std::size_t done = sent[i] % frameBytes;
      ::fcntl(hosts[i].Fd(), F_SETFL, 0);
      ASSERT_EQ(::send(hosts[i].Fd(), ping.data() + done, ping.size() - done, MSG_NOSIGNAL),
                static_cast<ssize_t>(ping.size() - done));
    }
    const std::size_t expected = (pongs + (sent[i] % frameBytes != 0 ? 1 : 0)) * PongFrameBytes;
    std::vector<std::uint8_t> buffer(std::size_t{64} * 1024);
    std::size_t received = 0;
    while (received < expected) {
      pollfd ready{hosts[i].Fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "answers stopped after " << received << " of " << expected;
      const ssize_t got = ::recv(hosts[i].Fd(), buffer.data(), std::min(buffer.size(), expected - received), 0);
      ASSERT_GT(got, 0);
      received += static_cast<std::size_t>(got);
    }
    EXPECT_EQ(received, expected);
  }
  hosts.clear();
  FrameClient fresh = AttachedClient(runner.SocketPath());
  ExpectPong(fresh, 1);
}

TEST(RunnerLimits, UnattachedConnectionsAreCappedOldestFirstHoldLittleAndGoAtTheirDeadline) {
  constexpr std::size_t Cap = 64;  // the runner's MaxPendingLinks
  // A sanitizer's runtime may open a few of its own meanwhile.
  constexpr std::size_t RuntimeDescriptors = 4;
  constexpr std::size_t Connections = 400;
  ListeningRunner runner(QV_GUEST_RUNNER);
  const pid_t pid = runner.Process().Pid();
  // Served once: every worker loop has opened its descriptors by then.
  FrameClient first = AttachedClient(runner.SocketPath());
  ExpectPong(first, 1);
  const std::size_t baseFds = OpenDescriptors(pid).size();
  const long baseRss = runner.Process().ResidentBytes();

  std::vector<RawHost> idle;
  for (std::size_t i = 0; i < Connections; ++i) {
    idle.emplace_back(runner.SocketPath());
    idle.back().Send(Bytes{0x08});  // one byte of a length word, then nothing
  }
  // The oldest go first, so that the newest cap's worth still waits.
  EXPECT_TRUE(WaitUntil([&] {
    return std::all_of(idle.begin(), idle.end() - Cap, [](const RawHost& h) { return IsClosedByPeer(h.Fd()); });
  }));
  EXPECT_TRUE(std::none_of(idle.end() - Cap, idle.end(), [](const RawHost& h) { return IsClosedByPeer(h.Fd()); }));
  EXPECT_LE(OpenDescriptors(pid).size(), baseFds + Cap + RuntimeDescriptors);
  EXPECT_LT(runner.Process().ResidentBytes() - baseRss, 4L * 1024 * 1024);

  // A fresh host is served meanwhile, and keeps being served past the
  // deadline that ends the idle ones.
  FrameClient fresh = AttachedClient(runner.SocketPath());
  ExpectPong(fresh, 1);
  EXPECT_TRUE(WaitUntil([&] {
    return std::all_of(idle.begin(), idle.end(), [](const RawHost& h) { return IsClosedByPeer(h.Fd()); });
  })) << "connections that never attached were kept past their deadline";
  ExpectPong(fresh, 2);
  EXPECT_NE(runner.Process().StandardError().find("did not attach in time"), std::string::npos);
}

// Makes the lowest free descriptor number the runner's limit, so that it
// can open none; restores the limit when it goes.
class NoFreeDescriptors {
 public:
  explicit NoFreeDescriptors(pid_t pid) : pid_(pid) {
    const std::set<int> open = OpenDescriptors(pid);
    int lowestFree = 0;
    while (open.count(lowestFree) != 0) {
      ++lowestFree;
    }
    EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &saved_), 0);
    const rlimit tight{static_cast<rlim_t>(lowestFree), saved_.rlim_max};
    EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  }
  ~NoFreeDescriptors() { Restore(); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
  void Restore() {
    if (pid_ > 0) {
      EXPECT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &saved_, nullptr), 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_;
  rlimit saved_{};
};

TEST(RunnerLimits, OutOfDescriptorsARunIsRefusedWith126PingsAreAnsweredAndServiceResumes) {
  ListeningRunner runner(QV_GUEST_RUNNER, std::vector<std::string>{"--threads", "1"});
  const pid_t pid = runner.Process().Pid();
  FrameClient host = AttachedClient(runner.SocketPath());
  ExpectPong(host, 1);

  NoFreeDescriptors limit(pid);

  host.SendFrame(RunMessage(3, {"true"}));
  const RunResult refused = host.CollectRun();
  EXPECT_TRUE(refused.exited);
  EXPECT_EQ(refused.exitCode, 126u);
  EXPECT_NE(refused.output.find("cannot run 'true': the guest runner is out of file descriptors"), std::string::npos)
      << refused.output;
  ExpectPong(host, 3);
  // A newcomer hears at once that it cannot be served, rather than waiting.
  RawHost newcomer(runner.SocketPath());
  const Bytes attach = RawHost::Framed(AttachRequest(1, 1));
  (void)::send(newcomer.Fd(), attach.data(), attach.size(), MSG_NOSIGNAL);  // may find it closed already
  EXPECT_TRUE(WaitUntil([&] { return IsClosedByPeer(newcomer.Fd()); })) << "left waiting, or answered";

  // Descriptors free (no link had to close): service resumes.
  limit.Restore();
  FrameClient later = AttachedClient(runner.SocketPath());
  ExpectPong(later, 4);
  host.SendFrame(RunMessage(5, {"sh", "-c", "echo served"}));
  const RunResult served = host.CollectRun();
  EXPECT_EQ(served.output, "served\n");
  EXPECT_EQ(served.exitCode, 0u);
}

// The processes of a uid, and their number.
std::vector<pid_t> ProcessesOfUid(uid_t uid) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) == 0 && info.st_uid == uid) {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

// A throwaway uid that owns no process when the test starts, so that the
// process limit counts only this test's processes: another copy of the test
// (a parallel run, a sanitizer build) or the zombies of an earlier storm,
// which this machine's init reaps late, would otherwise use up its share.
// The test may end all of its processes, and waits until they are gone.
uid_t UnusedStormUid() {
  for (uid_t uid = 4261 + static_cast<uid_t>(::getpid() % 500);; ++uid) {
    if (ProcessesOfUid(uid).empty()) {
      return uid;
    }
  }
}
struct KillUidOnExit {
  uid_t uid;
  ~KillUidOnExit() {
    WaitUntil([this] {
      const std::vector<pid_t> left = ProcessesOfUid(uid);
      for (pid_t pid : left) {
        ::kill(pid, SIGKILL);
      }
      return left.empty();
    });
  }
};

// A fork storm in one run, under the runner user's process limit, leaves no
// process for other runs: theirs are refused with 126 and a line that says
// why (never 127, "not found"), pings are answered, and once the storm's
// unit is killed runs start again.
TEST(RunnerLimits, OutOfProcessesARunIsRefusedWith126AndServiceResumesAfterTheStormsKill) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to act as a second user";
  constexpr int ProcessLimit = 48;
  const uid_t StormUid = UnusedStormUid();
  const KillUidOnExit cleanup{StormUid};
  TempDir dir;
  ::chmod(dir.Path().c_str(), 0755);
  const std::string own = dir.Path() + "/runner";
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(::chown(own.c_str(), StormUid, StormUid), 0);
  const std::string socket = own + "/1.sock";
  const std::string id = std::to_string(StormUid);
  const std::string limit = std::to_string(ProcessLimit);
  RunnerProcess runner("/usr/bin/prlimit", {"--nproc=" + limit + ":" + limit, "/usr/bin/setpriv", "--reuid=" + id,
                                            "--regid=" + id, "--clear-groups", QV_GUEST_RUNNER, "--listen", socket,
                                            "--threads", "1"});
  ASSERT_TRUE(WaitUntil([&] { return ::access(socket.c_str(), F_OK) == 0; })) << runner.StandardError();
  FrameClient stormHost = AttachedClient(socket);
  FrameClient other = AttachedClient(socket);
  constexpr std::uint32_t StormUnit = 1;
  // Every process forks again, and tries again while the limit says no.
  stormHost.SendFrame(RunMessage(
      StormUnit, {"perl", "-e", "for (;;) { select(undef, undef, undef, 0.01) unless defined fork; }"}));
  ASSERT_TRUE(WaitUntil([&] { return ProcessesOfUid(StormUid).size() + 2 >= ProcessLimit; }))
      << ProcessesOfUid(StormUid).size() << " processes";

  other.SendFrame(RunMessage(2, {"echo", "never"}));
  const RunResult refused = other.CollectRun();
  EXPECT_TRUE(refused.exited);
  EXPECT_EQ(refused.exitCode, 126u) << refused.output;
  EXPECT_NE(refused.output.find("cannot run 'echo': the guest runner is out of processes"), std::string::npos)
      << refused.output;
  ExpectPong(other, 3);

  stormHost.SendFrame(KillMessage(StormUnit));
  EXPECT_EQ(stormHost.CollectRun().exitCode, 128u + SIGKILL);
  EXPECT_TRUE(WaitUntil([&] {
    other.SendFrame(RunMessage(4, {"echo", "served"}));
    const RunResult served = other.CollectRun();
    return served.exitCode == 0 && served.output == "served\n";
  })) << "no run started once the storm was killed";
}

TEST(RunnerLimits, OutOfDescriptorsAFreshHostTakesTheOldestUnattachedConnectionsPlace) {
  constexpr std::size_t Idle = 8;
  ListeningRunner runner(QV_GUEST_RUNNER, std::vector<std::string>{"--threads", "1"});
  const pid_t pid = runner.Process().Pid();
  FrameClient host = AttachedClient(runner.SocketPath());
  ExpectPong(host, 1);
  const std::size_t baseFds = OpenDescriptors(pid).size();
  std::vector<RawHost> idle;
  for (std::size_t i = 0; i < Idle; ++i) {
    idle.emplace_back(runner.SocketPath());
    idle.back().Send(Bytes{0x08});
  }
  ASSERT_TRUE(WaitUntil([&] { return OpenDescriptors(pid).size() >= baseFds + Idle; }));

  NoFreeDescriptors limit(pid);
  FrameClient fresh = AttachedClient(runner.SocketPath());
  ExpectPong(fresh, 2);
  EXPECT_TRUE(WaitUntil([&] { return IsClosedByPeer(idle.front().Fd()); })) << "the oldest was not the one to go";
  EXPECT_TRUE(std::none_of(idle.begin() + 1, idle.end(), [](const RawHost& h) { return IsClosedByPeer(h.Fd()); }))
      << runner.Process().StandardError();
}

TEST(RunnerLimits, StandardErrorThatNobodyReadsDoesNotStallTheRunner) {
  int errors[2];
  ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
  // Full before the runner starts: any blocking write would stall at once.
  ::fcntl(errors[1], F_SETFL, O_NONBLOCK);
  const Bytes filler(4096, 'x');
  while (::write(errors[1], filler.data(), filler.size()) > 0) {
  }
  ::fcntl(errors[1], F_SETFL, 0);

  TempDir dir;
  const std::string socket = dir.Path() + "/1.sock";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(errors[1], STDERR_FILENO);
    ::execl(QV_GUEST_RUNNER, QV_GUEST_RUNNER, "--listen", socket.c_str(), "--threads", "1", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Killed and reaped on any early way out; a clean stop below reaps it first.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) {
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  ::close(errors[1]);
  ASSERT_TRUE(WaitUntil([&] { return ::access(socket.c_str(), F_OK) == 0; }));

  // Each of these has the runner say a line: a malformed message on an
  // attached link (the worker's line) and a first frame that is no attach
  // record (the acceptor's).
  for (int i = 0; i < 100; ++i) {
    FrameClient bad = AttachedClient(socket);
    bad.SendFrame({});
    ASSERT_TRUE(bad.WaitClosed()) << "the worker stalled on line " << i;
    FrameClient stranger = FrameClient::Connect(socket);
    stranger.SendFrame(PingMessage(1));
    ASSERT_TRUE(stranger.WaitClosed()) << "the acceptor stalled on line " << i;
  }
  FrameClient fresh = AttachedClient(socket);
  ExpectPong(fresh, 1);

  ::kill(pid, SIGTERM);
  int status = 0;
  EXPECT_TRUE(WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) << "the runner hung at exit";
  reaper.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(errors[0]);
}

struct NulCase {
  const char* name;
  const char* script;  // run by sh -c
  std::string expected;
};

std::string SeqWithout(char dropped, int last) {
  std::string text;
  for (int n = 1; n <= last; ++n) {
    text += std::to_string(n) + "\n";
  }
  text.erase(std::remove(text.begin(), text.end(), dropped), text.end());
  return text;
}

TEST(RunnerLimits, NulBytesInOutputAreDroppedAndEveryOtherByteArrivesInOrder) {
  const std::vector<NulCase> cases = {
      {"NULs at the start, between and at the end", "printf '\\000one\\000two\\000\\000\\000three\\000'",
       "onetwothree"},
      {"sparse NULs in a long stream", "seq 1 100000 | tr 5 '\\000'", SeqWithout('5', 100000)},
      {"every other byte a NUL", "yes a | head -c 400000 | tr '\\n' '\\000'", std::string(200000, 'a')},
      {"only NULs", "head -c 300000 /dev/zero", ""},
  };
  ListeningRunner runner(QV_GUEST_RUNNER);
  FrameClient host = AttachedClient(runner.SocketPath());
  for (const NulCase& test : cases) {
    SCOPED_TRACE(test.name);
    host.SendFrame(RunMessage(9, {"sh", "-c", test.script}));
    const RunResult result = host.CollectRun();
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.output.find('\0'), std::string::npos) << "a NUL reached the host";
    EXPECT_EQ(result.output, test.expected);
  }
}

// Each NUL may cost a 36-byte message header, so output dense with them
// grows many times over once framed: the runner must not frame a whole
// large read of it for a host that is not reading.
TEST(RunnerLimits, OutputDenseWithNulsHoldsTheRunnerUnderItsBoundAndArrivesWhole) {
  constexpr int Links = 8;
  constexpr std::size_t Letters = 2000000;
  const NoQuarantine quarantine;
  ListeningRunner runner(QV_GUEST_RUNNER);
  std::vector<FrameClient> hosts;
  for (int i = 0; i < Links; ++i) {
    hosts.push_back(AttachedClient(runner.SocketPath()));
  }
  const long before = runner.Process().ResidentBytes();
  const std::string script = "yes a | head -c " + std::to_string(2 * Letters) + " | tr '\\n' '\\000'";
  for (FrameClient& host : hosts) {
    host.SendFrame(RunMessage(9, {"sh", "-c", script}));
  }
  long peak = before;
  for (int sample = 0; sample < 15; ++sample) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peak = std::max(peak, runner.Process().ResidentBytes());
  }
  EXPECT_LT(peak - before, (Links * FloodBoundPerLink * 2 + FixedSlack) * ShadowFactor)
      << "RSS before " << before << ", at most " << peak << " while the hosts did not read";
  for (FrameClient& host : hosts) {
    const RunResult result = host.CollectRun();
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.output, std::string(Letters, 'a'));
  }
}

}  // namespace
