#include "NothingLeftOpen.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <thread>

#include "Win32Standin/StandinControl.h"

namespace {

constexpr std::chrono::milliseconds PollInterval{5};

std::set<OpenDescriptor> Without(const std::set<OpenDescriptor>& all, const std::set<OpenDescriptor>& known) {
  std::set<OpenDescriptor> left;
  std::set_difference(all.begin(), all.end(), known.begin(), known.end(), std::inserter(left, left.end()));
  return left;
}

std::set<OpenDescriptor> Both(const std::set<OpenDescriptor>& a, const std::set<OpenDescriptor>& b) {
  std::set<OpenDescriptor> both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(both, both.end()));
  return both;
}

// What the descriptor refers to; empty once it is closed.
std::string Target(int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

std::set<OpenDescriptor> OpenDescriptors() {
  std::set<OpenDescriptor> open;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) {
    ADD_FAILURE() << "cannot list /proc/self/fd";
    return open;
  }
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    struct stat object {};
    // The link leads to the object itself (pipe, socket, file); one closed
    // since the listing was read has none.
    if (end != entry->d_name && *end == '\0' && fd != own && ::fstatat(own, entry->d_name, &object, 0) == 0) {
      open.insert({static_cast<int>(fd), object.st_dev, object.st_ino});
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
  std::set<OpenDescriptor> fresh = Without(OpenDescriptors(), descriptors_);
  const auto settled = std::chrono::steady_clock::now() + SettleTime;
  while (!fresh.empty() && std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(PollInterval);
    fresh = Both(fresh, OpenDescriptors());
  }
  for (const OpenDescriptor& descriptor : fresh) {
    const std::string target = Target(descriptor.fd);
    if (!target.empty()) {  // else it closed at the last moment
      ADD_FAILURE() << "descriptor " << descriptor.fd << " (" << target << ") was left open" << at;
    }
  }
}
