// Each way the runner marks inherited descriptors close-on-exec, the older
// kernels' fallbacks too (this machine's kernel may never need them): every
// descriptor from the first number asked for is marked, none below it.
// Only descriptors the test opened are looked at.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "Serving/InheritedDescriptors.h"

namespace {

using qv::runner::CloseOnExecWay;

// Open without close-on-exec, at the lowest free number from `from`.
int OpenFrom(int from) {
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int fd = ::fcntl(null, F_DUPFD, from);
  ::close(null);
  return fd;
}

bool MarkedCloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(CloseOnExecWays, MarkEveryDescriptorFromTheFirstAskedForAndNoneBelow) {
  struct WayCase {
    const char* name;
    CloseOnExecWay way;
  };
  const std::vector<WayCase> cases = {
      {"close_range", CloseOnExecWay::CloseRange},
      {"/proc/self/fd", CloseOnExecWay::FdListing},
      {"up to the limit", CloseOnExecWay::UpToLimit},
  };
  for (const WayCase& test : cases) {
    SCOPED_TRACE(test.name);
    const int below = OpenFrom(100);
    ASSERT_GE(below, 0);
    const int first = below + 1;
    // Spread, so that a way stopping at the first gap or after a few shows.
    const std::vector<int> above = {OpenFrom(first), OpenFrom(first + 40), OpenFrom(first + 300)};
    for (const int fd : above) {
      ASSERT_GE(fd, first);
    }
    ASSERT_EQ(qv::runner::MarkCloseOnExecFrom(first, test.way), 0);
    for (const int fd : above) {
      EXPECT_TRUE(MarkedCloseOnExec(fd)) << fd;
      ::close(fd);
    }
    EXPECT_FALSE(MarkedCloseOnExec(below));
    ::close(below);
  }
}

}  // namespace
