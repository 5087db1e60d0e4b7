#include "CloseDescriptors.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv::link {

namespace {

// Where the descriptor limit cannot be read: the kernel's default
// fs.nr_open, above which no limit can be set.
constexpr unsigned UnlimitedDescriptors = 1U << 20;

void CloseRange(unsigned first, unsigned last) {
  if (first > last) {
    return;
  }
  if (::syscall(SYS_close_range, first, last, 0U) == 0) {
    return;
  }
  // Kernels before 5.9: one at a time, up to the descriptor limit.
  rlimit files{};
  unsigned end = UnlimitedDescriptors;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < UnlimitedDescriptors) {
    end = static_cast<unsigned>(files.rlim_cur);
  }
  for (unsigned fd = first; fd <= last && fd < end; ++fd) {
    ::close(static_cast<int>(fd));
  }
}

}  // namespace

void CloseAllBut(int first, const int* keep, int count) {
  if (first < 0) {
    first = 0;
  }
  // Ascending, by insertion (a few entries).
  int kept[MostKeptDescriptors];
  int held = 0;
  for (int i = 0; i < count && held < MostKeptDescriptors; ++i) {
    if (keep[i] < first) {
      continue;
    }
    int at = held++;
    for (; at > 0 && kept[at - 1] > keep[i]; --at) {
      kept[at] = kept[at - 1];
    }
    kept[at] = keep[i];
  }
  auto next = static_cast<unsigned>(first);
  for (int i = 0; i < held; ++i) {
    const auto fd = static_cast<unsigned>(kept[i]);
    if (fd > next) {
      CloseRange(next, fd - 1);
    }
    if (fd >= next) {
      next = fd + 1;
    }
  }
  CloseRange(next, ~0U);
}

}  // namespace qv::link
