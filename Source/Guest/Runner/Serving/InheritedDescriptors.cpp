#include "Serving/InheritedDescriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Base/Diagnostics.h"

namespace qv::runner {
namespace {

// close_range's flag (linux/close_range.h), for C libraries that predate it.
constexpr unsigned CloseRangeCloexec = 1U << 2;
// Where the descriptor limit is unlimited: the kernel's default fs.nr_open.
constexpr long UnlimitedDescriptors = 1L << 20;

// A number that is not open (EBADF, most of them when going up to the
// limit) has nothing to mark.
void MarkOne(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    Diagnose("qv-guest-runner: inherited descriptor %llu stays open to every run: %s\n",
             static_cast<unsigned long long>(fd), std::strerror(errno));
  }
}

int MarkByCloseRange(int first) {
  return ::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CloseRangeCloexec) == 0 ? 0 : -errno;
}

int MarkByListing(int first) {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) {
    return -errno;  // no /proc, as in a small guest's early boot
  }
  // Collected first: marking while reading would not change the listing,
  // but its own descriptor is in it.
  std::vector<int> found;
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd >= first && fd != own) {
      found.push_back(static_cast<int>(fd));
    }
  }
  ::closedir(listing);
  for (const int fd : found) {
    MarkOne(fd);
  }
  return 0;
}

int MarkUpToLimit(int first) {
  rlimit files{};
  long end = UnlimitedDescriptors;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      files.rlim_cur < static_cast<rlim_t>(UnlimitedDescriptors)) {
    end = static_cast<long>(files.rlim_cur);
  }
  for (long fd = first; fd < end; ++fd) {
    MarkOne(static_cast<int>(fd));
  }
  return 0;
}

}  // namespace

int MarkCloseOnExecFrom(int first, CloseOnExecWay way) {
  switch (way) {
    case CloseOnExecWay::CloseRange:
      return MarkByCloseRange(first);
    case CloseOnExecWay::FdListing:
      return MarkByListing(first);
    case CloseOnExecWay::UpToLimit:
      return MarkUpToLimit(first);
  }
  return -EINVAL;
}

void MarkInheritedCloseOnExec() {
  // Each way that is not available here gives way to the next; the last
  // always is.
  for (const CloseOnExecWay way : {CloseOnExecWay::CloseRange, CloseOnExecWay::FdListing, CloseOnExecWay::UpToLimit}) {
    if (MarkCloseOnExecFrom(FirstInheritedDescriptor, way) == 0) {
      return;
    }
  }
}

}  // namespace qv::runner
