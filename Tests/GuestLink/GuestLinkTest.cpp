#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "CountingHeap.h"
#include "GuestEndpoint.h"
#include "LinkFrames.h"
#include "NothingLeftOpen.h"
#include "TempDir.h"
#include "GuestMessages.h"
#include "Win32Standin/StandinControl.h"
#include "exports/VMCommand.h"
#include "protocol/ChannelMessage.h"

namespace {

using Clock = std::chrono::steady_clock;

void AnswerPings(int fd, const Bytes& message) {
  if (WordAt(message, 24) == qv::KindPing) {
    WriteFrame(fd, GuestPong());
  }
}

std::vector<std::string> texts;
void QV_CALL Collect(const char* text) { texts.emplace_back(text); }

class GuestLink : public ::testing::Test {
 protected:
  void SetUp() override {
    hypervisor = std::make_unique<HypervisorDir>();
    dir = hypervisor->path();
    texts.clear();
  }
  void TearDown() override {
    leftOpen.Check();
    EXPECT_EQ(testheap::LiveBlocks(), 0u);
    hypervisor.reset();
  }

  NothingLeftOpen leftOpen;
  std::unique_ptr<HypervisorDir> hypervisor;
  std::string dir;
};

// An endpoint at target 3 that answers the attach with `status` and passes
// one end of a fresh pipe or socket pair with the answer, then waits for the
// host to go.
enum class Passed { Pipe, Socket };
std::unique_ptr<Endpoint> PassingEndpoint(const std::string& dir, std::uint32_t status, Passed passed) {
  return std::make_unique<Endpoint>(dir, 3, [status, passed](int fd) {
    ReadFrame(fd);
    int ends[2];
    ASSERT_EQ(passed == Passed::Socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends), 0);
    WriteFrameWithDescriptor(fd, Answer(status), ends[0]);
    close(ends[0]);
    close(ends[1]);
    ReadFrame(fd);
  });
}

TEST_F(GuestLink, AttachFailuresCarryTheirReason) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<Endpoint>(const std::string& dir)> arrange;
    DWORD lastError;
  } cases[] = {
      {"no socket", [](const std::string&) { return nullptr; }, ERROR_FILE_NOT_FOUND},
      {"attach refused with a status",
       [](const std::string& d) {
         return std::make_unique<Endpoint>(d, 3, [](int fd) {
           ReadFrame(fd);
           WriteFrame(fd, Answer(1234));
         });
       },
       1234},
      {"closed before answering",
       [](const std::string& d) { return std::make_unique<Endpoint>(d, 3, [](int fd) { ReadFrame(fd); }); },
       ERROR_BROKEN_PIPE},
      {"an answer of the wrong size",
       [](const std::string& d) {
         return std::make_unique<Endpoint>(d, 3, [](int fd) {
           ReadFrame(fd);
           WriteFrame(fd, Bytes(8, 0));
           ReadFrame(fd);
         });
       },
       ERROR_BROKEN_PIPE},
      // A stream the device cannot speak on leaves it nothing to talk to.
      {"a pipe passed as the guest's stream",
       [](const std::string& d) { return PassingEndpoint(d, 0, Passed::Pipe); }, ERROR_BROKEN_PIPE},
      // The refusal holds, and the descriptor that came with it is closed.
      {"a stream passed with a refusal",
       [](const std::string& d) { return PassingEndpoint(d, ERROR_BUSY, Passed::Socket); }, ERROR_BUSY},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Endpoint> endpoint = c.arrange(dir);
    SetLastError(0);
    EXPECT_EQ(CommandAttach(3, 1), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), c.lastError) << c.name;
    EXPECT_EQ(StandinOpenFileCount(), 0u) << c.name;
  }
}

TEST_F(GuestLink, AMissingDirectoryIsAMissingDevice) {
  setenv("QV_HYPERVISOR_DIR", (dir + "/absent").c_str(), 1);
  SetLastError(0);
  EXPECT_EQ(CommandAttach(3, 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A socket that listens and never accepts, so a test can tell afterwards
// whether anyone connected to it.
class Listener {
 public:
  explicit Listener(std::string path) : path_(std::move(path)), fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    const sockaddr_un address = UnixAddress(path_);
    bound_ = bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 4) == 0;
  }
  ~Listener() {
    close(fd_);
    unlink(path_.c_str());
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool Bound() const { return bound_; }
  bool SawConnect() const {
    const int accepted = accept(fd_, nullptr, nullptr);
    if (accepted >= 0) {
      close(accepted);
    }
    return accepted >= 0;
  }

 private:
  std::string path_;
  int fd_;
  bool bound_ = false;
};

TEST_F(GuestLink, AnUntrustedDirectoryIsRefusedWithoutConnecting) {
  constexpr uid_t OtherUser = 4242;  // a throwaway uid: no account needed
  const std::string good = dir + "/good";
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  const struct {
    const char* name;
    std::function<bool(const std::string& path)> make;  // makes an untrusted directory at path
  } cases[] = {
      {"owned by another user",
       [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0 && chown(p.c_str(), OtherUser, OtherUser) == 0; }},
      {"writable by everyone",
       [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 0777) == 0; }},
      {"a symbolic link to the user's own good directory",
       [&](const std::string& p) { return symlink(good.c_str(), p.c_str()) == 0; }},
  };
  int made = 0;
  for (const auto& c : cases) {
    const std::string path = dir + "/untrusted" + std::to_string(made++);
    ASSERT_TRUE(c.make(path)) << c.name << ": " << std::strerror(errno);
    char real[PATH_MAX];
    ASSERT_NE(realpath(path.c_str(), real), nullptr) << c.name;
    {
      const Listener listener(std::string(real) + "/3.sock");
      ASSERT_TRUE(listener.Bound()) << c.name;
      setenv("QV_HYPERVISOR_DIR", path.c_str(), 1);
      SetLastError(0);
      EXPECT_EQ(CommandAttach(3, 1), nullptr) << c.name;
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.name;
      EXPECT_FALSE(listener.SawConnect()) << c.name << ": the attach connected before refusing";
    }
    unlink(path.c_str());
    rmdir(path.c_str());
  }
  setenv("QV_HYPERVISOR_DIR", good.c_str(), 1);
  {
    Endpoint endpoint(good, 3, Accepting(AnswerPings));
    void* handle = CommandAttach(3, 1);
    ASSERT_NE(handle, nullptr) << "the good directory was refused too";
    EXPECT_EQ(CommandPing(handle, 1), 0u);
    CloseHandle(handle);
  }
  rmdir(good.c_str());
  setenv("QV_HYPERVISOR_DIR", dir.c_str(), 1);
}

TEST_F(GuestLink, ASocketNobodyListensOnIsNotReady) {
  const std::string path = dir + "/3.sock";
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = UnixAddress(path);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(fd);  // bound, never listened on: connections are refused
  SetLastError(0);
  EXPECT_EQ(CommandAttach(3, 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  unlink(path.c_str());
}

TEST_F(GuestLink, AnEndpointThatNeverAnswersTimesTheAttachOut) {
  std::promise<void> done;
  Endpoint endpoint(dir, 3, [&](int fd) {
    ReadFrame(fd);
    done.get_future().wait();
  });
  const auto start = Clock::now();
  SetLastError(0);
  EXPECT_EQ(CommandAttach(3, 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4900));
  done.set_value();
}

TEST_F(GuestLink, TheAttachRecordIsTheFirstFrame) {
  std::promise<Bytes> record;
  Endpoint endpoint(dir, 4000000000u, [&](int fd) {
    record.set_value(ReadFrame(fd).value_or(Bytes{}));
    WriteFrame(fd, Answer(0));
    ReadFrame(fd);
  });
  void* handle = CommandAttach(4000000000u, 0x11223344);
  ASSERT_NE(handle, nullptr);
  const Bytes got = record.get_future().get();
  ASSERT_EQ(got.size(), 264u);
  EXPECT_EQ(WordAt(got, 0), 4000000000u);
  EXPECT_EQ(WordAt(got, 4), 1u);
  EXPECT_EQ(WordAt(got, 8), qv::TagService);
  EXPECT_EQ(WordAt(got, 12), 0x11223344u);
  // The device asks for the guest's stream itself, in the record's zero bytes.
  EXPECT_EQ(WordAt(got, 16), 1u);
  EXPECT_EQ(Bytes(got.begin() + 20, got.end()), Bytes(244, 0));
  CloseHandle(handle);
}

TEST_F(GuestLink, AStreamPassedWithTheAnswerCarriesTheSessionAndItsEndClosesBoth) {
  // The endpoint passes one end of a pair with its answer and serves the
  // other; its own connection must carry nothing more, and end when the
  // handle closes, as must the stream.
  std::promise<std::optional<Bytes>> control;
  std::promise<bool> streamEnded;
  Endpoint endpoint(dir, 3, [&](int fd) {
    ReadFrame(fd);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ASSERT_TRUE(WriteFrameWithDescriptor(fd, Answer(0), ends[0]));
    close(ends[0]);
    std::thread guest([&, stream = ends[1]] {
      while (std::optional<Bytes> message = ReadFrame(stream)) {
        AnswerPings(stream, *message);
      }
      streamEnded.set_value(true);
      close(stream);
    });
    control.set_value(ReadFrame(fd));  // nullopt: it ended with nothing
    guest.join();
  });
  void* handle = CommandAttach(3, 1);
  ASSERT_NE(handle, nullptr);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(CommandPing(handle, 1), 0u);
  }
  CloseHandle(handle);
  EXPECT_EQ(control.get_future().get(), std::nullopt) << "the endpoint's connection carried a frame";
  EXPECT_TRUE(streamEnded.get_future().get());
}

TEST_F(GuestLink, PingThroughTheLink) {
  Endpoint endpoint(dir, 3, Accepting(AnswerPings));
  void* handle = CommandAttach(3, 1);
  ASSERT_NE(handle, nullptr);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(CommandPing(handle, 1), 0u);
  }
  CloseHandle(handle);
}

TEST_F(GuestLink, AFrameTooLongForTheReadFailsThatReadOnly) {
  Endpoint endpoint(dir, 3, Accepting([](int fd, const Bytes& message) {
                      static int pings = 0;
                      if (WordAt(message, 24) == qv::KindPing) {
                        WriteFrame(fd, ++pings == 1 ? GuestExit(0) : GuestPong());
                      }
                    }));
  void* handle = CommandAttach(3, 1);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(CommandPing(handle, 1), ERROR_MORE_DATA);
  EXPECT_EQ(CommandPing(handle, 1), 0u) << "the long frame was not discarded";
  CloseHandle(handle);
}

TEST_F(GuestLink, ACancelledReadConsumesNoFrame) {
  std::promise<void> timedOut;
  Endpoint endpoint(dir, 3, [&](int fd) {
    ReadFrame(fd);
    WriteFrame(fd, Answer(0));
    ReadFrame(fd);                   // the first ping: no answer
    timedOut.get_future().wait();
    WriteFrame(fd, GuestPong());     // the late answer
    ReadFrame(fd);                   // the second ping
    ReadFrame(fd);
  });
  void* handle = CommandAttach(3, 1);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(CommandPing(handle, 1), qv::WAIT_TIMEOUT);
  timedOut.set_value();
  EXPECT_EQ(CommandPing(handle, 1), 0u);
  CloseHandle(handle);
}

TEST_F(GuestLink, RunRelaysEveryFrameInOrderIncludingEmptyOnes) {
  Endpoint endpoint(dir, 3, Accepting([](int fd, const Bytes& message) {
                      if (WordAt(message, 24) != qv::KindRun) {
                        return;
                      }
                      for (int i = 0; i < 500; ++i) {
                        WriteFrame(fd, i % 5 == 0 ? Bytes{} : GuestOutput(std::to_string(i)));
                      }
                      WriteFrame(fd, Concat({GuestOutput("last"), GuestExit(42)}));
                    }));
  void* handle = CommandAttach(3, 1);
  ASSERT_NE(handle, nullptr);
  const char* argv[] = {"count"};
  std::uint32_t exitCode = 0;
  EXPECT_EQ(CommandRun(handle, 1, 1, argv, Collect, 0, &exitCode), 0u);
  EXPECT_EQ(exitCode, 42u);
  ASSERT_EQ(texts.size(), 401u);
  EXPECT_EQ(texts[0], "1");
  EXPECT_EQ(texts[399], "499");
  EXPECT_EQ(texts[400], "last");
  CloseHandle(handle);
}

// A guest that sends a long run of frames in one go: the host takes many in
// with each receive, and frames straddle the end of its buffer, so every
// frame must still come out whole, in order, with nothing lost at the seams.
TEST_F(GuestLink, FramesSentInOneGoArriveWholeAndInOrder) {
  constexpr int Frames = 400;  // about 1.5 MiB: several of the host's buffers
  std::vector<std::string> expected;
  Bytes stream;
  for (int i = 0; i < Frames; ++i) {
    const std::size_t length = static_cast<std::size_t>(i) * 7919 % 8000;  // sizes that do not repeat in step
    const Bytes frame = i % 10 == 9 ? Bytes{} : GuestOutput(std::string(length + 1, static_cast<char>('a' + i % 26)));
    if (!frame.empty()) {
      expected.emplace_back(length + 1, static_cast<char>('a' + i % 26));
    }
    stream.resize(stream.size() + 4);
    qv::StoreWord(stream.data(), static_cast<std::uint32_t>(stream.size() - 4), static_cast<std::uint32_t>(frame.size()));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  const Bytes exit = GuestExit(5);
  stream.resize(stream.size() + 4);
  qv::StoreWord(stream.data(), static_cast<std::uint32_t>(stream.size() - 4), static_cast<std::uint32_t>(exit.size()));
  stream.insert(stream.end(), exit.begin(), exit.end());
  Endpoint endpoint(dir, 3, Accepting([&](int fd, const Bytes& message) {
                      if (WordAt(message, 24) == qv::KindRun) {
                        for (std::size_t sent = 0; sent < stream.size();) {
                          const ssize_t n = send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
                          if (n <= 0) {
                            return;
                          }
                          sent += static_cast<std::size_t>(n);
                        }
                        shutdown(fd, SHUT_WR);  // a host that lost its place in the stream fails, not hangs
                      }
                    }));
  void* handle = CommandAttach(3, 1);
  ASSERT_NE(handle, nullptr);
  const char* argv[] = {"burst"};
  std::uint32_t exitCode = 0;
  EXPECT_EQ(CommandRun(handle, 1, 1, argv, Collect, 0, &exitCode), 0u);
  CloseHandle(handle);
  EXPECT_EQ(exitCode, 5u);
  ASSERT_EQ(texts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(texts[i], expected[i]) << "text " << i;
  }
}

// A cancel from another thread ends the wait of the read it cancels, however
// the waiter waits; a waiter blocked in the receive looks up at the latest
// after a short quantum, long before its own limit.
TEST_F(GuestLink, ACancelEndsTheWaitOfTheReadItCancels) {
  constexpr auto Patience = std::chrono::milliseconds(2000);  // far below the waits' own limits
  const struct {
    const char* name;
    std::function<DWORD(HANDLE handle, OVERLAPPED& read)> wait;  // the read's final status
  } cases[] = {
      {"a wait with a limit",
       [](HANDLE, OVERLAPPED& read) {
         return WaitForSingleObject(read.hEvent, 60000) == WAIT_OBJECT_0 ? static_cast<DWORD>(read.Internal)
                                                                          : WAIT_TIMEOUT;
       }},
      {"a wait without a limit",
       [](HANDLE handle, OVERLAPPED& read) {
         DWORD bytes = 0;
         return GetOverlappedResult(handle, &read, &bytes, TRUE) ? ERROR_SUCCESS : GetLastError();
       }},
  };
  for (const auto& c : cases) {
    Endpoint endpoint(dir, 3, Accepting([](int, const Bytes&) {}));  // never answers
    void* handle = CommandAttach(3, 1);
    ASSERT_NE(handle, nullptr) << c.name;
    std::uint8_t buffer[64];
    OVERLAPPED read{};
    read.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_FALSE(ReadFile(handle, buffer, sizeof buffer, nullptr, &read)) << c.name;
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING) << c.name;
    auto waited = std::async(std::launch::async, [&] { return c.wait(handle, read); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the waiter is in the receive by now
    const auto cancelled = Clock::now();
    EXPECT_TRUE(CancelIoEx(handle, &read)) << c.name;
    ASSERT_EQ(waited.wait_for(Patience), std::future_status::ready) << c.name << ": the cancel did not end the wait";
    EXPECT_EQ(waited.get(), ERROR_OPERATION_ABORTED) << c.name;
    EXPECT_LT(Clock::now() - cancelled, Patience) << c.name;
    CloseHandle(read.hEvent);
    CloseHandle(handle);
  }
}

// A wait with a limit on a silent guest ends at its limit: neither early nor
// much later, whether the limit is shorter than the receive's quantum or
// longer.
TEST_F(GuestLink, ATimedWaitEndsAtItsLimit) {
  constexpr auto Slack = std::chrono::milliseconds(500);  // a loaded machine's scheduling delays
  Endpoint endpoint(dir, 3, Accepting([](int, const Bytes&) {}));  // never answers
  void* handle = CommandAttach(3, 1);
  ASSERT_NE(handle, nullptr);
  std::uint8_t buffer[64];
  OVERLAPPED read{};
  read.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_FALSE(ReadFile(handle, buffer, sizeof buffer, nullptr, &read));
  for (const DWORD limit : {0u, 3u, 40u, 250u}) {
    const auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(read.hEvent, limit), WAIT_TIMEOUT) << limit << " ms";
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(limit)) << limit << " ms";
    EXPECT_LT(waited, std::chrono::milliseconds(limit) + Slack) << limit << " ms";
  }
  ASSERT_TRUE(CancelIoEx(handle, &read));
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(handle, &read, &bytes, TRUE));
  CloseHandle(read.hEvent);
  CloseHandle(handle);
}

TEST_F(GuestLink, ABrokenLinkFailsReadsAndWrites) {
  const struct {
    const char* name;
    std::function<void(int fd)> misbehave;
  } cases[] = {
      {"endpoint closes", [](int fd) { shutdown(fd, SHUT_RDWR); }},
      {"frame over 8192 bytes", [](int fd) { WriteFrame(fd, Bytes(8193, 1)); }},
      {"frame header over 8192 with nothing behind it", [](int fd) { WriteFrame(fd, {}, 0xFFFFFFFF); }},
  };
  for (const auto& c : cases) {
    std::promise<void> breakNow;
    auto breakSignal = breakNow.get_future().share();
    {
      Endpoint endpoint(dir, 3, [&](int fd) {
        ReadFrame(fd);
        WriteFrame(fd, Answer(0));
        ReadFrame(fd);  // the run request
        breakSignal.wait();
        c.misbehave(fd);
        ReadFrame(fd);  // until the host lets go
      });
      void* handle = CommandAttach(3, 1);
      ASSERT_NE(handle, nullptr) << c.name;
      const char* argv[] = {"sleep", "1000"};
      auto run = std::async(std::launch::async, [&] { return CommandRun(handle, 1, 2, argv, Collect, 0, nullptr); });
      breakNow.set_value();
      EXPECT_EQ(run.get(), ERROR_BROKEN_PIPE) << c.name;
      EXPECT_EQ(CommandPing(handle, 1), ERROR_NO_DATA) << c.name << ": a write after the break";
      CloseHandle(handle);
    }
  }
}

TEST_F(GuestLink, FramesFromTwoThreadsNeverInterleave) {
  std::atomic<int> kills{0};
  std::atomic<int> malformed{0};
  Endpoint endpoint(dir, 3, Accepting([&](int, const Bytes& message) {
                      if (message.size() == 28 && WordAt(message, 24) == qv::KindKill && WordAt(message, 0) == qv::TagHost) {
                        ++kills;
                      } else {
                        ++malformed;
                      }
                    }));
  void* handle = CommandAttach(3, 1);
  ASSERT_NE(handle, nullptr);
  auto sender = [handle] {
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(CommandKill(handle, static_cast<std::uint32_t>(i)), 0u);
    }
  };
  std::thread a(sender), b(sender);
  a.join();
  b.join();
  CloseHandle(handle);
  for (int i = 0; i < 200 && kills + malformed < 4000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(kills.load(), 4000);
  EXPECT_EQ(malformed.load(), 0);
}

TEST_F(GuestLink, ClosingTheHandleEndsAWaitingRun) {
  Endpoint endpoint(dir, 3, Accepting([](int, const Bytes&) {}));
  void* handle = CommandAttach(3, 1);
  ASSERT_NE(handle, nullptr);
  const char* argv[] = {"sleep"};
  auto run = std::async(std::launch::async, [&] { return CommandRun(handle, 1, 1, argv, Collect, 0, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  CloseHandle(handle);
  EXPECT_EQ(run.get(), ERROR_OPERATION_ABORTED);
}

TEST_F(GuestLink, ReadsCompleteWithoutAWaitingThread) {
  std::promise<void> send;
  auto sendNow = send.get_future().share();
  Endpoint endpoint(dir, 3, [&](int fd) {
    ReadFrame(fd);
    WriteFrame(fd, Answer(0));
    sendNow.wait();
    WriteFrame(fd, Bytes{1, 2, 3});
    WriteFrame(fd, Bytes{4, 5});
    ReadFrame(fd);
  });
  void* handle = CommandAttach(3, 1);
  ASSERT_NE(handle, nullptr);
  std::uint8_t first[8], second[8];
  OVERLAPPED a{}, b{};
  a.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  b.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_FALSE(ReadFile(handle, first, sizeof first, nullptr, &a));
  ASSERT_FALSE(ReadFile(handle, second, sizeof second, nullptr, &b));
  EXPECT_EQ(WaitForSingleObject(a.hEvent, 20), WAIT_TIMEOUT);  // a waiter that gives up
  send.set_value();
  // Nobody waits now: the reads still complete, as the record shows.
  for (int i = 0; i < 500 && __atomic_load_n(&b.Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  DWORD bytes = 0;
  ASSERT_TRUE(GetOverlappedResult(handle, &a, &bytes, FALSE));
  EXPECT_EQ(bytes, 3u);
  ASSERT_TRUE(GetOverlappedResult(handle, &b, &bytes, FALSE));
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(second[1], 5);
  CloseHandle(a.hEvent);
  CloseHandle(b.hEvent);
  CloseHandle(handle);
}

TEST_F(GuestLink, ACheckWithoutWaitingTakesInWhatHasArrived) {
  std::promise<void> sent;
  Endpoint endpoint(dir, 3, [&](int fd) {
    ReadFrame(fd);
    WriteFrame(fd, Answer(0));
    ReadFrame(fd);  // the host's go-ahead
    WriteFrame(fd, Bytes{7});
    sent.set_value();
    ReadFrame(fd);
  });
  void* handle = CommandAttach(3, 1);
  ASSERT_NE(handle, nullptr);
  std::uint8_t buffer[8];
  OVERLAPPED read{};
  read.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_FALSE(ReadFile(handle, buffer, sizeof buffer, nullptr, &read));
  ASSERT_EQ(CommandKill(handle, 1), 0u);  // any frame will do as the go-ahead
  sent.get_future().wait();
  DWORD bytes = 0;
  BOOL done = FALSE;
  for (int i = 0; i < 500 && !done; ++i) {
    done = GetOverlappedResult(handle, &read, &bytes, FALSE);
    if (!done) {
      ASSERT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(bytes, 1u);
  CloseHandle(read.hEvent);
  CloseHandle(handle);
}

TEST_F(GuestLink, AnEndpointWhoseQueueStaysFullTimesTheAttachOut) {
  const std::string path = dir + "/3.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = UnixAddress(path);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);  // never accepts
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {  // fill the queue
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // Once the queue is full the connects fail with EAGAIN: that is the point.
    static_cast<void>(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    queued.push_back(fd);
  }
  SetLastError(0);
  EXPECT_EQ(CommandAttach(3, 1), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  for (int fd : queued) {
    close(fd);
  }
  close(listener);
  unlink(path.c_str());
}

}  // namespace
