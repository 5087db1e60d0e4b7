// The link's descriptor passing and its "close all but these", on real
// sockets and in real children. The closing runs in a forked child both as
// the kernel offers it (close_range) and with close_range refused, as a
// kernel before 5.9 does (a seccomp filter answers ENOSYS), so that the
// fallback is what runs.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "CloseDescriptors.h"
#include "DescriptorPassing.h"
#include "NothingLeftOpen.h"
#include "UniqueFd.h"

namespace {

using qv::UniqueFd;

struct SocketPair {
  SocketPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    one.Reset(ends[0]);
    other.Reset(ends[1]);
  }
  UniqueFd one;
  UniqueFd other;
};

UniqueFd OpenNull() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

bool SameFile(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

TEST(DescriptorPassing, TakesWhatFitsClosesTheRestAndMarksThemCloseOnExec) {
  struct Case {
    const char* name;
    int sent;
    int capacity;
  };
  const Case cases[] = {
      {"none", 0, 3},
      {"one into room for one", 1, 1},
      {"three into room for three", 3, 3},
      {"the most into room for one: the rest closed", qv::link::MostPassedDescriptors, 1},
      {"two into room for none: both closed", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NothingLeftOpen leftOpen;
    {
      SocketPair pair;
      std::vector<UniqueFd> files;
      std::vector<int> numbers;
      for (int i = 0; i < c.sent; ++i) {
        files.push_back(i % 2 == 0 ? OpenNull() : UniqueFd(::dup(pair.one.Get())));
        numbers.push_back(files.back().Get());
      }
      const char bytes[] = "abc";
      ASSERT_EQ(qv::link::SendWithDescriptors(pair.one.Get(), bytes, sizeof bytes, numbers.data(), c.sent, 0),
                static_cast<ssize_t>(sizeof bytes));
      char got[sizeof bytes] = {};
      int fds[qv::link::MostPassedDescriptors] = {-1, -1, -1, -1};
      int count = -1;
      ASSERT_EQ(qv::link::ReceiveWithDescriptors(pair.other.Get(), got, sizeof got, 0, fds, c.capacity, count),
                static_cast<ssize_t>(sizeof bytes));
      EXPECT_STREQ(got, bytes);
      ASSERT_EQ(count, std::min(c.sent, c.capacity));
      for (int i = 0; i < count; ++i) {
        UniqueFd taken(fds[i]);
        EXPECT_TRUE(SameFile(taken.Get(), numbers[static_cast<std::size_t>(i)])) << "descriptor " << i;
        EXPECT_EQ(::fcntl(taken.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "descriptor " << i;
      }
    }
    leftOpen.Check(c.name);  // the ones past the room were closed on receipt
  }
}

TEST(DescriptorPassing, RefusesMoreThanTheMostAndKeepsADescriptorAlreadyHeld) {
  SocketPair pair;
  int many[qv::link::MostPassedDescriptors + 1];
  for (int& fd : many) {
    fd = pair.one.Get();
  }
  errno = 0;
  EXPECT_EQ(qv::link::SendWithDescriptors(pair.one.Get(), "x", 1, many, qv::link::MostPassedDescriptors + 1, 0), -1);
  EXPECT_EQ(errno, EINVAL);

  NothingLeftOpen leftOpen;
  UniqueFd held = OpenNull();
  const int heldNumber = held.Get();
  const int passed = pair.one.Get();
  ASSERT_EQ(qv::link::SendWithDescriptors(pair.one.Get(), "y", 1, &passed, 1, MSG_DONTWAIT), 1);
  char byte = 0;
  EXPECT_EQ(qv::link::ReceiveWithDescriptor(pair.other.Get(), &byte, 1, MSG_DONTWAIT, held), 1);
  EXPECT_EQ(byte, 'y');
  EXPECT_EQ(held.Get(), heldNumber);
  EXPECT_FALSE(SameFile(held.Get(), pair.one.Get()));
  held.Reset();
  leftOpen.Check("the second descriptor is closed");
}

// Makes close_range fail with ENOSYS in this process, as on Linux before 5.9.
bool RefuseCloseRange() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         ::syscall(SYS_close_range, 1000U, 1000U, 0U) == -1 && errno == ENOSYS;
}

// Descriptors the child opens and reports on: 3 to 9, one bit each, and
// some far above them, which bit 7 stands for.
constexpr int FirstReported = 3;
constexpr int LastReported = 9;
constexpr int FarAbove[] = {40, 200, 1000};
constexpr int FarBit = 1 << 7;
constexpr int ChildFailed = 255;

// In a child: opens every reported descriptor, closes all from 3 up but
// `keep`, and exits with the bits of those still open.
int ClosedInChild(const std::vector<int>& keep, bool refuseCloseRange) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (refuseCloseRange && !RefuseCloseRange()) {
      ::_exit(ChildFailed);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    for (int fd = FirstReported; fd <= LastReported; ++fd) {
      if (fd != null && ::dup2(null, fd) != fd) {
        ::_exit(ChildFailed);
      }
    }
    for (const int fd : FarAbove) {
      if (::dup2(null, fd) != fd) {
        ::_exit(ChildFailed);
      }
    }
    qv::link::CloseAllBut(FirstReported, keep.data(), static_cast<int>(keep.size()));
    int open = 0;
    for (int fd = FirstReported; fd <= LastReported; ++fd) {
      open |= ::fcntl(fd, F_GETFD) >= 0 ? 1 << (fd - FirstReported) : 0;
    }
    for (const int fd : FarAbove) {
      open |= ::fcntl(fd, F_GETFD) >= 0 ? FarBit : 0;
    }
    ::_exit(::fcntl(0, F_GETFD) >= 0 && ::fcntl(2, F_GETFD) >= 0 ? open : ChildFailed);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

int Bits(const std::vector<int>& fds) {
  int bits = 0;
  for (const int fd : fds) {
    bits |= fd >= FirstReported && fd <= LastReported ? 1 << (fd - FirstReported) : FarBit;
  }
  return bits;
}

TEST(CloseAllBut, KeepsOnlyTheNamedDescriptorsWithAndWithoutCloseRange) {
  struct Case {
    const char* name;
    std::vector<int> keep;
    std::vector<int> open;  // what stays open from 3 up
  };
  const std::vector<Case> cases = {
      {"none kept", {}, {}},
      {"the first", {3}, {3}},
      {"one in the middle", {6}, {6}},
      {"unsorted, with -1 and one below the first", {8, -1, 4, 1, 5}, {4, 5, 8}},
      {"neighbours and the same one twice", {6, 7, 7}, {6, 7}},
      {"the last reported and one far above", {9, 200}, {9, 200}},
  };
  for (const bool refuse : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (refuse ? ", close_range refused" : ", close_range"));
      EXPECT_EQ(ClosedInChild(c.keep, refuse), Bits(c.open));
    }
  }
}

}  // namespace
