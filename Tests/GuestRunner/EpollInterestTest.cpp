// A change epoll refuses is told, not dropped: the watcher it was for would
// wait for nothing, and the console is all a VM's runner shows. So is an
// eventfd wake-up that cannot be written or taken.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Base/Diagnostics.h"
#include "Base/EpollInterest.h"
#include "Base/EventFd.h"
#include "UniqueFd.h"

namespace qv::runner {
namespace {

// Standard error as a pipe this test reads, set before the runner's
// diagnostics first write (each test runs in a process of its own).
class CapturedStandardError {
 public:
  CapturedStandardError() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    read_.Reset(ends[0]);
    saved_.Reset(::dup(STDERR_FILENO));
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
  }
  ~CapturedStandardError() { ::dup2(saved_.Get(), STDERR_FILENO); }

  std::string Take() {
    FlushDiagnostics(std::chrono::milliseconds(500));
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(read_.Get(), buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

 private:
  UniqueFd read_;
  UniqueFd saved_;
};

TEST(EpollInterest, AChangeEpollRefusesIsTold) {
  CapturedStandardError captured;
  char path[] = "/tmp/qv-epoll-interest-XXXXXX";
  UniqueFd file(::mkstemp(path));
  ASSERT_TRUE(file.Valid());
  ::unlink(path);

  EpollSet set;
  ASSERT_EQ(set.Open(), 0);
  // A regular file cannot be waited on: epoll refuses to add it.
  EXPECT_EQ(set.CanWatch(file.Get()), -EPERM);
  EpollInterest interest;
  interest.Init(set, file.Get(), 1);
  interest.Want(EPOLLIN);
  epoll_event events[1];
  EXPECT_EQ(set.Wait(events, 1, 0), 0);

  const std::string told = captured.Take();
  EXPECT_NE(told.find("epoll_ctl on descriptor " + std::to_string(file.Get()) + ": ADD refused: "),
            std::string::npos)
      << told;
}

// A number that is not open, and high enough that no open in the test
// takes it meanwhile (each takes the lowest free).
int ClosedNumber() {
  constexpr int High = 900;
  const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int fd = ::fcntl(null.Get(), F_DUPFD_CLOEXEC, High);
  ::close(fd);
  return fd;
}

TEST(EventFd, AWakeUpThatCannotBeWrittenOrTakenIsTold) {
  CapturedStandardError captured;
  const int closed = ClosedNumber();
  ASSERT_GE(closed, 0);
  SignalEventFd(closed);
  DrainEventFd(closed);
  // An empty counter is a wake-up already taken: nothing to tell.
  UniqueFd good;
  ASSERT_EQ(OpenEventFd(good), 0);
  DrainEventFd(good.Get());

  const std::string told = captured.Take();
  const std::string words = std::strerror(EBADF);
  EXPECT_NE(told.find("eventfd " + std::to_string(closed) + ": write: " + words + "\n"), std::string::npos) << told;
  EXPECT_NE(told.find("eventfd " + std::to_string(closed) + ": read: " + words + "\n"), std::string::npos) << told;
  EXPECT_EQ(told.find("eventfd " + std::to_string(good.Get())), std::string::npos) << told;
}

}  // namespace
}  // namespace qv::runner
