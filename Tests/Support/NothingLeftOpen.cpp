#include "NothingLeftOpen.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "Win32Standin/StandinControl.h"

namespace {

std::string DescribeDescriptor(int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  return std::to_string(fd) + " (" + (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?") +
         ")";
}

}  // namespace

std::set<int> OpenDescriptors() {
  std::set<int> open;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) {
    ADD_FAILURE() << "cannot list /proc/self/fd";
    return open;
  }
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd != own) {
      open.insert(static_cast<int>(fd));
    }
  }
  ::closedir(listing);
  return open;
}

NothingLeftOpen::NothingLeftOpen() : descriptors_(OpenDescriptors()) {}

void NothingLeftOpen::Check(const std::string& where) const {
  const std::string at = where.empty() ? std::string() : " (" + where + ")";
  EXPECT_EQ(StandinPendingRequestCount(), 0u) << "a request of the library is still outstanding" << at;
  EXPECT_EQ(StandinOpenEventCount(), 0u) << "an event was left open" << at;
  EXPECT_EQ(StandinOpenFileCount(), 0u) << "a handle was left open" << at;
  for (int fd : OpenDescriptors()) {
    if (descriptors_.count(fd) == 0) {
      ADD_FAILURE() << "descriptor " << DescribeDescriptor(fd) << " was left open" << at;
    }
  }
}
