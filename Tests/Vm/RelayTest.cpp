// qv-vm-relay against a scripted port: the test plays QEMU's socket server for
// the VM's port (and the runner behind it) and the device's hosts, so every
// ordering the relay must get right is forced, without a VM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PassedDescriptor.h"
#include "StatusTable.h"

#ifndef QV_VM_RELAY
#error "QV_VM_RELAY names the relay program"
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t Target = 4;
constexpr std::uint32_t TagService = 0x636D6472;
constexpr std::uint32_t TagHost = 0x686F7374;
constexpr std::uint32_t TagGuest = 0x67757374;
constexpr std::uint32_t StatusBusy = qv::status::ERROR_BUSY;
constexpr std::uint32_t KindPing = 1;
constexpr std::uint32_t KindPong = 2;
constexpr std::uint32_t KindOutput = 4;
constexpr std::size_t AttachBytes = 264;
constexpr int ReadLimitMs = 5000;
// Long enough for the relay to have acted on what it was sent.
constexpr int QuietMs = 200;

void Store(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::uint32_t Load(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
  }
  return value;
}

Bytes Attach(std::uint32_t unit) {
  Bytes request(AttachBytes, 0);
  Store(request, 0, Target);
  Store(request, 4, 1);
  Store(request, 8, TagService);
  Store(request, 12, unit);
  return request;
}

bool IsAttach(const Bytes& payload) {
  return payload.size() == AttachBytes && Load(payload, 4) == 1 && Load(payload, 8) == TagService;
}

constexpr std::uint32_t NotAnAttach = 0xFFFFFFFF;

// The unit an attach request names, or NotAnAttach.
std::uint32_t AttachUnit(const Bytes& payload) { return IsAttach(payload) ? Load(payload, 12) : NotAnAttach; }

Bytes Answer(std::uint32_t status) {
  Bytes answer(4);
  Store(answer, 0, status);
  return answer;
}

// A 28-byte message of the given tag and kind; `unit` tells messages apart.
Bytes Message(std::uint32_t tag, std::uint32_t kind, std::uint32_t unit) {
  Bytes message(28, 0);
  Store(message, 0, tag);
  Store(message, 8, TagService);
  Store(message, 12, unit);
  Store(message, 16, 4);
  Store(message, 24, kind);
  return message;
}

// A payload with its length word in front, as the link carries it.
Bytes Frame(const Bytes& payload) {
  Bytes frame(4);
  Store(frame, 0, static_cast<std::uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }
  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  int Get() const { return fd_; }

  void SendRaw(const Bytes& bytes) const {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void SendFrame(const Bytes& payload) const { SendRaw(Frame(payload)); }
  // Reads exactly n bytes within the limit; false on end of stream or time.
  bool ReceiveExactly(std::size_t n, Bytes& into, int limitMs = ReadLimitMs) const {
    into.assign(n, 0);
    std::size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (got < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd waiting{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      const ssize_t part = ::recv(fd_, into.data() + got, n - got, 0);
      if (part <= 0) {
        return false;
      }
      got += static_cast<std::size_t>(part);
    }
    return true;
  }
  // One frame's payload and the descriptor passed with its first bytes
  // (invalid if none came), or false.
  bool ReceiveFrameWithDescriptor(Bytes& payload, Socket& passed) const {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, ReadLimitMs) <= 0) {
      return false;
    }
    std::uint8_t length[4];
    int fd = -1;
    if (::ReceiveWithDescriptor(fd_, length, sizeof length, fd) != static_cast<ssize_t>(sizeof length)) {
      return false;
    }
    if (fd >= 0) {
      passed = Socket(fd);
    }
    return ReceiveExactly(Load(Bytes(length, length + sizeof length), 0), payload);
  }
  // One frame's payload, or false.
  bool ReceiveFrame(Bytes& payload, int limitMs = ReadLimitMs) const {
    Bytes length;
    return ReceiveExactly(4, length, limitMs) && ReceiveExactly(Load(length, 0), payload, limitMs);
  }
  // True when nothing arrives within QuietMs (and the stream is still open).
  bool Quiet() const {
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, QuietMs) == 0;
  }
  // True when the peer has closed: end of stream within the limit.
  bool Closed(int withinMs = ReadLimitMs) const {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, withinMs) <= 0) {
      return false;
    }
    std::uint8_t byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK) == 0;
  }

 private:
  int fd_ = -1;
};

sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A stream socket bound at `path`, listening when backlog > 0; invalid if
// either failed (and the failure recorded).
Socket BoundSocket(const std::string& path, int backlog) {
  Socket bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = Address(path);
  if (::bind(bound.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (backlog > 0 && ::listen(bound.Get(), backlog) != 0)) {
    ADD_FAILURE() << "cannot serve " << path << ": " << std::strerror(errno);
    return Socket();
  }
  return bound;
}

class RelayTest : public ::testing::Test {
 protected:
  // The scripted VM's ports; 1 unless a fixture below says more.
  virtual std::size_t PortCount() const { return 1; }

  void SetUp() override {
    char pattern[] = "/tmp/qv-relay-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    listenPath_ = dir_ + "/" + std::to_string(Target) + ".sock";
    consolePath_ = dir_ + "/console.log";
    std::vector<std::string> arguments = {QV_VM_RELAY, "--listen", listenPath_, "--target", std::to_string(Target),
                                          "--console", consolePath_};
    for (std::size_t i = 0; i < PortCount(); ++i) {
      portPaths_.push_back(dir_ + "/port." + std::to_string(i) + ".sock");
      portListeners_.push_back(BoundSocket(portPaths_[i], 1));
      ASSERT_GE(portListeners_[i].Get(), 0);
      arguments.insert(arguments.end(), {"--port", portPaths_[i]});
    }
    std::ofstream(consolePath_) << "qv-guest: runner serving port 0 on /dev/vport0p1 at 1.0 s\n";
    StartRelay(arguments);
    for (std::size_t i = 0; i < PortCount(); ++i) {
      ports_.push_back(AcceptPort(i));
      ASSERT_GE(ports_[i].Get(), 0);
    }
    for (int i = 0; i < 500; ++i) {
      struct stat info {};
      if (::stat(listenPath_.c_str(), &info) == 0) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the relay did not serve " << listenPath_;
  }

  // Under the most permissive umask, so the socket's own mode is what counts.
  void StartRelay(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    relay_ = ::fork();
    ASSERT_GE(relay_, 0);
    if (relay_ == 0) {
      ::umask(0);
      ::execv(QV_VM_RELAY, argv.data());
      ::_exit(127);
    }
  }

  void TearDown() override {
    if (relay_ > 0) {
      ::kill(relay_, SIGKILL);
      ::waitpid(relay_, nullptr, 0);
    }
    ::unlink(listenPath_.c_str());
    ::unlink(consolePath_.c_str());
    for (const auto& path : portPaths_) {
      ::unlink(path.c_str());
    }
    ::rmdir(dir_.c_str());
  }

  // Waits up to 5 s for the relay to end, reaping it; its wait status in status.
  bool RelayEnded(int& status) {
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(relay_, &status, WNOHANG) == relay_) {
        relay_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The relay's next connection to port `index`, as QEMU accepts it.
  Socket AcceptPort(std::size_t index = 0, int limitMs = ReadLimitMs * 2) const {
    pollfd waiting{portListeners_[index].Get(), POLLIN, 0};
    if (::poll(&waiting, 1, limitMs) <= 0) {
      return Socket();
    }
    return Socket(::accept4(portListeners_[index].Get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  Socket ConnectHost() const {
    Socket host(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = Address(listenPath_);
    EXPECT_EQ(::connect(host.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return host;
  }

  // A host that sends its attach; port `index` sees it and answers 0.
  Socket AttachedHost(std::uint32_t unit, std::size_t index = 0) {
    Socket host = ConnectHost();
    host.SendFrame(Attach(unit));
    ExpectLetIn(host, unit, index);
    return host;
  }

  // The attach of unit `unit` that `host` sent reaches port `index`, which
  // answers 0, and the answer reaches the host.
  void ExpectLetIn(const Socket& host, std::uint32_t unit, std::size_t index = 0) {
    Bytes seen;
    ASSERT_TRUE(ports_[index].ReceiveFrame(seen)) << "port " << index << " did not see the attach of unit " << unit;
    EXPECT_EQ(AttachUnit(seen), unit);
    ports_[index].SendFrame(Answer(0));
    Bytes answer;
    ASSERT_TRUE(host.ReceiveFrame(answer));
    EXPECT_EQ(answer, Answer(0));
  }

  // A host whose attach asks for the port's stream, answered 0 by port 0:
  // its connection to the relay, and the stream the answer brought.
  struct HandedOverHost {
    Socket relay;
    Socket stream;
  };
  HandedOverHost HostWithStream(std::uint32_t unit) {
    HandedOverHost host{ConnectHost(), Socket()};
    Bytes asking = Attach(unit);
    Store(asking, 16, 1);
    host.relay.SendFrame(asking);
    Bytes seen;
    EXPECT_TRUE(ports_[0].ReceiveFrame(seen));
    EXPECT_EQ(AttachUnit(seen), unit);
    ports_[0].SendFrame(Answer(0));
    Bytes answer;
    EXPECT_TRUE(host.relay.ReceiveFrameWithDescriptor(answer, host.stream));
    EXPECT_EQ(answer, Answer(0));
    EXPECT_GE(host.stream.Get(), 0) << "no stream came with the answer";
    return host;
  }

  // The relay's own attach after a host went: seen on the port, unit 0.
  void ExpectReset(std::size_t index = 0) const {
    Bytes seen;
    ASSERT_TRUE(ports_[index].ReceiveFrame(seen)) << "no reset on port " << index;
    ASSERT_EQ(AttachUnit(seen), 0u);
    EXPECT_EQ(Load(seen, 0), Target);
  }

  // The relay's connection to port `index` closes and it connects afresh;
  // the fresh one replaces the old in ports_. Both waits outlast the relay's
  // own 5 s wait for an answer to its reset, which a wait of just that long
  // raced on a loaded machine.
  void ExpectReconnected(std::size_t index = 0, int withinMs = ReadLimitMs * 2) {
    EXPECT_TRUE(ports_[index].Closed(withinMs)) << "the old connection to port " << index << " is still open";
    const auto asked = std::chrono::steady_clock::now();
    Socket again = AcceptPort(index, withinMs);
    ASSERT_GE(again.Get(), 0) << "no fresh connection to port " << index << " within " << withinMs << " ms";
    reconnectMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    ports_[index] = std::move(again);
  }

  // What the relay sends first on a fresh connection, answered as the
  // runner would: its attach (unit 0) and two pings, each answered, after
  // `stale` bytes that an ended session left in QEMU's buffer.
  void AnswerSync(std::size_t index = 0, const Bytes& stale = {}) {
    Bytes seen;
    ASSERT_TRUE(ports_[index].ReceiveFrame(seen)) << "no attach on the fresh connection";
    ASSERT_EQ(AttachUnit(seen), 0u);
    std::vector<std::uint32_t> units;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(ports_[index].ReceiveFrame(seen)) << "no ping " << i << " on the fresh connection";
      ASSERT_EQ(seen.size(), 28u);
      ASSERT_EQ(Load(seen, 24), KindPing);
      units.push_back(Load(seen, 12));
    }
    EXPECT_NE(units[0], units[1]) << "the pings' units are not drawn afresh";
    if (!stale.empty()) {
      ports_[index].SendRaw(stale);
    }
    ports_[index].SendFrame(Answer(0));
    for (std::uint32_t unit : units) {
      ports_[index].SendFrame(Message(TagGuest, KindPong, unit));
    }
  }

  std::chrono::milliseconds reconnectMs_{0};
  std::string dir_;
  std::string listenPath_;
  std::string consolePath_;
  std::vector<std::string> portPaths_;
  std::vector<Socket> portListeners_;
  std::vector<Socket> ports_;
  pid_t relay_ = -1;
};

TEST_F(RelayTest, CarriesOneHostsFramesBothWays) {
  Socket host = AttachedHost(7);
  host.SendFrame(Message(TagHost, 1, 7));
  Bytes seen;
  ASSERT_TRUE(ports_[0].ReceiveFrame(seen));
  EXPECT_EQ(seen, Message(TagHost, 1, 7));
  ports_[0].SendFrame(Message(TagGuest, 2, 7));
  ASSERT_TRUE(host.ReceiveFrame(seen));
  EXPECT_EQ(seen, Message(TagGuest, 2, 7));
}

TEST_F(RelayTest, HandsThePortToAHostThatAsksAndEndsTheSessionWhenThatHostGoes) {
  {
    HandedOverHost host = HostWithStream(7);
    ASSERT_GE(host.stream.Get(), 0);
    // Both ways on the port's own socket, and nothing through the relay.
    host.stream.SendFrame(Message(TagHost, 1, 7));
    Bytes seen;
    ASSERT_TRUE(ports_[0].ReceiveFrame(seen));
    EXPECT_EQ(seen, Message(TagHost, 1, 7));
    ports_[0].SendFrame(Message(TagGuest, 2, 7));
    ASSERT_TRUE(host.stream.ReceiveFrame(seen));
    EXPECT_EQ(seen, Message(TagGuest, 2, 7));
    EXPECT_TRUE(host.relay.Quiet());
  }
  // Its session ends with that socket: the port is connected afresh, and
  // output the host left unread when it went is the relay's to drop.
  ExpectReconnected();
  AnswerSync(0, Frame(Message(TagGuest, 3, 7)));
  Socket second = AttachedHost(8);  // a host that does not ask is carried
  second.SendFrame(Message(TagHost, 1, 8));
  Bytes seen;
  ASSERT_TRUE(ports_[0].ReceiveFrame(seen));
  EXPECT_EQ(seen, Message(TagHost, 1, 8));
  EXPECT_TRUE(second.Quiet());
}

TEST_F(RelayTest, ShutsAHandedOverStreamDownWhenItsRunnerStartsAgain) {
  HandedOverHost host = HostWithStream(7);
  ASSERT_GE(host.stream.Get(), 0);
  std::ofstream(consolePath_, std::ios::app) << "qv-guest: runner serving port 0 on /dev/vport0p1 at 9.0 s\n";
  EXPECT_TRUE(host.stream.Closed()) << "the host still has a stream the runner lost";
  EXPECT_TRUE(host.relay.Closed());
  ExpectReconnected();
  AnswerSync();
  Socket next = AttachedHost(8);
  EXPECT_TRUE(next.Quiet());
}

TEST_F(RelayTest, AHostThatKeptACopyOfTheStreamHasNothingOfTheNextSession) {
  // Host A takes the stream, keeps a copy and goes; host B then attaches.
  Socket copy;
  {
    HandedOverHost first = HostWithStream(7);
    ASSERT_GE(first.stream.Get(), 0);
    copy = Socket(::dup(first.stream.Get()));
  }
  // A's copy keeps neither the port nor a stream: the port is connected
  // afresh at once, and the copy is at its end both ways.
  ExpectReconnected(0, 1000);
  EXPECT_LT(reconnectMs_.count(), 1000) << "the copy held the port";
  EXPECT_TRUE(copy.Closed()) << "the kept copy still reads";
  EXPECT_EQ(::send(copy.Get(), "x", 1, MSG_NOSIGNAL), -1) << "the kept copy still writes";

  // What A's commands left in QEMU's buffer comes first on the fresh
  // connection, from the middle of a frame, and imitates every answer: an
  // attach answer, output for B, pongs under guessed units. None of it may
  // reach B.
  const Bytes fakeOutput = [] {
    Bytes message = Message(TagGuest, KindOutput, 8);
    Store(message, 16, 4 + 8 + 11);
    message.resize(36, 0);
    Store(message, 28, 1);
    Store(message, 32, 11);
    const std::string text = "FAKE-FROM-A";
    message.insert(message.end(), text.begin(), text.end());
    return message;
  }();
  const Bytes whole = Frame(fakeOutput);
  const Bytes halfFrame(whole.begin() + 9, whole.end());
  AnswerSync(0, Concat({halfFrame, Frame(Answer(0)), Frame(fakeOutput), Frame(Message(TagGuest, KindPong, 1)),
                        Frame(Message(TagGuest, KindPong, 0)), Frame(Answer(0)), Frame(fakeOutput)}));

  HandedOverHost second = HostWithStream(8);
  ASSERT_GE(second.stream.Get(), 0);
  second.stream.SendFrame(Message(TagHost, 1, 8));
  Bytes seen;
  ASSERT_TRUE(ports_[0].ReceiveFrame(seen));
  EXPECT_EQ(seen, Message(TagHost, 1, 8));
  ports_[0].SendFrame(Message(TagGuest, 2, 8));
  ASSERT_TRUE(second.stream.ReceiveFrame(seen));
  EXPECT_EQ(seen, Message(TagGuest, 2, 8)) << "B's first frame after its answer is not the guest's";
  EXPECT_TRUE(second.relay.Quiet());
  EXPECT_TRUE(copy.Closed()) << "a byte of B's session reached A's copy";
}

TEST_F(RelayTest, EndsAHostsSessionAndDropsWhatCameBeforeTheAnswer) {
  {
    Socket first = AttachedHost(1);
  }
  ExpectReset();
  // Output of the ended host's commands, then the answer to the reset.
  ports_[0].SendFrame(Message(TagGuest, 5, 1));
  ports_[0].SendFrame(Answer(0));
  Socket second = AttachedHost(2);  // its first frame is its own answer
  EXPECT_TRUE(second.Quiet());
}

TEST_F(RelayTest, RefusesASecondHostAtOnceWithBusy) {
  Socket first = AttachedHost(1);
  Socket second = ConnectHost();
  second.SendFrame(Attach(2));
  Bytes answer;
  ASSERT_TRUE(second.ReceiveFrame(answer, 1000));
  EXPECT_EQ(answer, Answer(StatusBusy));
  EXPECT_TRUE(second.Closed());
  EXPECT_TRUE(ports_[0].Quiet()) << "the refused attach reached the port";
  first.SendFrame(Message(TagHost, 1, 1));  // the first host is still carried
  Bytes seen;
  ASSERT_TRUE(ports_[0].ReceiveFrame(seen));
  EXPECT_EQ(seen, Message(TagHost, 1, 1));
}

TEST_F(RelayTest, ServesAHostThatCameDuringTheResetOnceItIsAnswered) {
  {
    Socket first = AttachedHost(1);
  }
  ExpectReset();
  Socket second = ConnectHost();
  second.SendFrame(Attach(2));
  EXPECT_TRUE(ports_[0].Quiet()) << "the next host's attach overtook the reset's answer";
  ports_[0].SendFrame(Answer(0));
  ExpectLetIn(second, 2);
}

TEST_F(RelayTest, NeverForwardsAFrameItsHostDidNotFinish) {
  Socket host = AttachedHost(1);
  Bytes frame(4);
  Store(frame, 0, 28);
  const Bytes message = Message(TagHost, 1, 1);
  frame.insert(frame.end(), message.begin(), message.begin() + 10);
  host.SendRaw(frame);
  host.Close();
  ExpectReset();  // straight after the attach: none of the half frame
}

TEST_F(RelayTest, SwallowsTheLateAnswerOfAHostThatGaveUp) {
  Socket first = ConnectHost();
  first.SendFrame(Attach(1));
  Bytes seen;
  ASSERT_TRUE(ports_[0].ReceiveFrame(seen));
  first.Close();  // as the device does after 5 s without an answer
  ExpectReset();
  Socket second = ConnectHost();
  second.SendFrame(Attach(2));
  ports_[0].SendFrame(Answer(0));  // the late answer to the first host
  EXPECT_TRUE(ports_[0].Quiet()) << "the next host was let in before the reset's answer";
  ports_[0].SendFrame(Answer(0));  // the reset's
  ExpectLetIn(second, 2);
  EXPECT_TRUE(second.Quiet()) << "a stale answer reached the next host";
}

TEST_F(RelayTest, StartsThePortAfreshWhenTheResetIsNeverAnswered) {
  {
    Socket first = AttachedHost(1);
  }
  ExpectReset();
  ExpectReconnected();  // after the relay's 5 s wait and its settle
  AnswerSync();
  Socket second = AttachedHost(2);
  EXPECT_TRUE(second.Quiet());
}

TEST_F(RelayTest, EndsWhenTheVmsPortCloses) {
  ports_[0].Close();
  int status = 0;
  ASSERT_TRUE(RelayEnded(status)) << "the relay still runs";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat info {};
  EXPECT_NE(::stat(listenPath_.c_str(), &info), 0) << "the relay left its socket";
}

// A relay started since for the same target owns the path now: the one that
// ends removes only its own socket.
TEST_F(RelayTest, LeavesTheSocketOfALaterRelayWhenItEnds) {
  const std::string beside = listenPath_ + ".later";
  Socket later = BoundSocket(beside, 0);
  ASSERT_GE(later.Get(), 0);
  ASSERT_EQ(::rename(beside.c_str(), listenPath_.c_str()), 0);
  struct stat replaced {};
  ASSERT_EQ(::stat(listenPath_.c_str(), &replaced), 0);
  ports_[0].Close();
  int status = 0;
  ASSERT_TRUE(RelayEnded(status)) << "the relay still runs";
  struct stat after {};
  ASSERT_EQ(::stat(listenPath_.c_str(), &after), 0) << "the ending relay removed the later relay's socket";
  EXPECT_EQ(after.st_ino, replaced.st_ino);
}

TEST_F(RelayTest, ServesItsSocketToItsUserAloneWhateverTheUmask) {
  struct stat info {};
  ASSERT_EQ(::stat(listenPath_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// What became of a relay told to serve a directory: whether its socket
// appeared, and whether it ended (with its wait status) instead.
struct ServeOutcome {
  bool listening = false;
  bool ended = false;
  int status = 0;
};

// A folder with the relay's port and a private directory and a link to it
// beside it, for relays that are told to serve in one of its directories.
class RelayListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qv-relay-dir-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    port_ = BoundSocket(PortPath(), 4);
    ASSERT_GE(port_.Get(), 0);
    ASSERT_EQ(::mkdir((root_ + "/private").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((root_ + "/private").c_str(), (root_ + "/link").c_str()), 0);
  }

  void TearDown() override {
    ::unlink((root_ + "/link").c_str());
    ::rmdir((root_ + "/private").c_str());
    ::unlink(PortPath().c_str());
    ::rmdir(root_.c_str());
  }

  std::string PortPath() const { return root_ + "/port.sock"; }

  // Starts a relay that serves `listen`; once it has connected to its port,
  // watches for 5 s at the most whether its socket appears or it ends. A
  // relay still running after is killed.
  void Serve(const std::string& listen, ServeOutcome& outcome) {
    const pid_t relay = ::fork();
    ASSERT_GE(relay, 0);
    if (relay == 0) {
      ::execl(QV_VM_RELAY, QV_VM_RELAY, "--listen", listen.c_str(), "--target", std::to_string(Target).c_str(),
              "--port", PortPath().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pollfd connecting{port_.Get(), POLLIN, 0};
    const bool connected = ::poll(&connecting, 1, ReadLimitMs) == 1;
    Socket accepted(connected ? ::accept4(port_.Get(), nullptr, nullptr, SOCK_CLOEXEC) : -1);
    for (int i = 0; i < 500 && connected; ++i) {
      if (::waitpid(relay, &outcome.status, WNOHANG) == relay) {
        outcome.ended = true;
        break;
      }
      struct stat info {};
      if (::lstat(listen.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        outcome.listening = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!outcome.ended) {
      ::kill(relay, SIGKILL);
      ::waitpid(relay, &outcome.status, 0);
    }
    ASSERT_TRUE(connected) << "the relay did not connect to its port";
  }

  std::string root_;
  Socket port_;
};

// The relay serves a guest endpoint only where the hypervisor directory's
// rule trusts the directory, as the runner does: whoever can write there
// could replace the socket and pose as the guest.
TEST_F(RelayListenTest, RefusesToServeFromADirectoryOthersCouldWriteTo) {
  struct Case {
    const char* name;
    const char* dir;  // under root_
    mode_t mode;      // 0: not made here
    bool served;
  };
  const Case cases[] = {
      {"writable by everyone", "open", 0777, false},
      {"writable by its group", "grouped", 0770, false},
      {"a symbolic link to a good one", "link", 0, false},
      {"private", "private", 0, true},
      {"absent: made private", "absent", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root_ + "/" + c.dir;
    if (c.mode != 0) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    }
    const std::string listen = dir + "/" + std::to_string(Target) + ".sock";
    ServeOutcome outcome;
    Serve(listen, outcome);
    EXPECT_EQ(outcome.listening, c.served);
    struct stat info {};
    if (!c.served) {
      EXPECT_TRUE(outcome.ended) << "the relay still ran";
      EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 1);
    } else if (c.mode == 0 && ::lstat(dir.c_str(), &info) == 0) {
      EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    ::unlink(listen.c_str());
    if (c.mode != 0 || std::string(c.dir) == "absent") {
      ::rmdir(dir.c_str());
    }
  }
}

// A VM with several ports: each attached host has one to itself.
class MultiPortRelayTest : public RelayTest {
 protected:
  static constexpr std::size_t Ports = 3;
  std::size_t PortCount() const override { return Ports; }

  // Every port's host, attached in turn: unit 10 + i on port i.
  std::vector<Socket> FillPorts() {
    std::vector<Socket> hosts;
    for (std::size_t i = 0; i < Ports; ++i) {
      hosts.push_back(AttachedHost(static_cast<std::uint32_t>(10 + i), i));
    }
    return hosts;
  }

  // Host i's frame reaches port i alone, and port i's reaches host i alone.
  void ExpectCarried(std::vector<Socket>& hosts, const std::vector<std::size_t>& which) {
    for (std::size_t i : which) {
      const auto unit = static_cast<std::uint32_t>(10 + i);
      hosts[i].SendFrame(Message(TagHost, 1, unit));
      Bytes seen;
      ASSERT_TRUE(ports_[i].ReceiveFrame(seen)) << "port " << i;
      EXPECT_EQ(seen, Message(TagHost, 1, unit));
      ports_[i].SendFrame(Message(TagGuest, 2, unit));
      ASSERT_TRUE(hosts[i].ReceiveFrame(seen)) << "host " << i;
      EXPECT_EQ(seen, Message(TagGuest, 2, unit));
    }
    for (std::size_t i = 0; i < Ports; ++i) {
      EXPECT_TRUE(ports_[i].Quiet()) << "port " << i << " saw another port's frame";
    }
  }
};

TEST_F(MultiPortRelayTest, GivesEachAttachedHostAPortOfItsOwn) {
  std::vector<Socket> hosts = FillPorts();
  ExpectCarried(hosts, {2, 0, 1});
}

TEST_F(MultiPortRelayTest, AnswersBusyOnlyWhenEveryPortIsTaken) {
  std::vector<Socket> hosts = FillPorts();
  Socket extra = ConnectHost();
  extra.SendFrame(Attach(99));
  Bytes answer;
  ASSERT_TRUE(extra.ReceiveFrame(answer, 1000));
  EXPECT_EQ(answer, Answer(StatusBusy));
  EXPECT_TRUE(extra.Closed());
  ExpectCarried(hosts, {0, 1, 2});
}

TEST_F(MultiPortRelayTest, ADetachResetsOnlyItsOwnPortAndFreesItForTheNextHost) {
  std::vector<Socket> hosts = FillPorts();
  hosts[1].Close();
  ExpectReset(1);
  ExpectCarried(hosts, {0, 2});
  ports_[1].SendFrame(Answer(0));  // the reset's
  hosts[1] = AttachedHost(21, 1);
  ExpectCarried(hosts, {0, 1, 2});
}

TEST_F(MultiPortRelayTest, AHostWaitsForAPortThatIsEndingASession) {
  std::vector<Socket> hosts = FillPorts();
  hosts[2].Close();
  ExpectReset(2);
  Socket next = ConnectHost();
  next.SendFrame(Attach(30));
  EXPECT_TRUE(next.Quiet()) << "refused although a port is about to come free";
  EXPECT_TRUE(ports_[2].Quiet()) << "the attach overtook the reset's answer";
  ports_[2].SendFrame(Answer(0));
  ExpectLetIn(next, 30, 2);
}

TEST_F(MultiPortRelayTest, ARunnerStartingAgainBreaksOnlyItsPortsHost) {
  std::vector<Socket> hosts = FillPorts();
  std::ofstream(consolePath_, std::ios::app) << "qv-guest: runner serving port 1 on /dev/vport0p2 at 9.0 s\n";
  EXPECT_TRUE(hosts[1].Closed()) << "the host of the restarted runner's port is still linked";
  ExpectReconnected(1);
  AnswerSync(1);
  hosts[1] = AttachedHost(41, 1);
  ExpectCarried(hosts, {0, 1, 2});
}

}  // namespace
