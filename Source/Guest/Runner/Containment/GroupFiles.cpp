/*
 * Creates cgroup directories and opens, writes or queries their control files by path; the queries
 * answer false when their file cannot be read, so a failure there looks like a plain no.
 */
#include "Containment/GroupFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace qv::runner {
namespace {

constexpr mode_t GroupMode = 0755;

}  // namespace

int MakeGroup(const std::string& path, bool existing) {
  // With `existing` set, a group already there counts as success and keeps its mode and contents.
  if (::mkdir(path.c_str(), GroupMode) == 0 || (existing && errno == EEXIST)) {
    return 0;
  }
  return -errno;
}

int OpenGroupFile(const std::string& path, int flags, UniqueFd& file) {
  file.Reset(::open(path.c_str(), flags | O_CLOEXEC));
  return file.Valid() ? 0 : -errno;
}

int WriteGroupFile(const std::string& path, const std::string& text) {
  UniqueFd file;
  const int opened = OpenGroupFile(path, O_WRONLY, file);
  if (opened != 0) {
    return opened;
  }
  ssize_t wrote;
  do {
    wrote = ::write(file.Get(), text.data(), text.size());
  } while (wrote < 0 && errno == EINTR);
  if (wrote < 0) {
    return -errno;
  }
  // A short write is not continued, since the kernel would take the remainder as a separate
  // request.
  return wrote == static_cast<ssize_t>(text.size()) ? 0 : -EIO;
}

bool HasController(const std::string& group, const char* controller) {
  std::ifstream listed(group + "/cgroup.controllers");
  std::string name;
  while (listed >> name) {
    // Whole names are compared, so "cpu" does not match "cpuset".
    if (name == controller) {
      return true;
    }
  }
  return false;
}

bool HasOwnProcesses(const std::string& group) {
  std::ifstream listed(group + "/cgroup.procs");
  pid_t pid = 0;
  // One readable pid settles it; an empty list fails the extraction and gives false.
  return static_cast<bool>(listed >> pid);
}

}  // namespace qv::runner
