#include "Containment/CgroupMount.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Base/Diagnostics.h"
#include "Containment/GroupFiles.h"
#include "Containment/GroupTree.h"

namespace qv::runner {
namespace {

constexpr const char* RunnerGroupPrefix = "qv-runner.";
// Where the guest's first program mounts cgroup2 when nobody has.
constexpr const char* GuestCgroupMount = "/sys/fs/cgroup";

// The first cgroup2 mount point in this mount namespace, or "".
std::string FindCgroup2Mount() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // id parent major:minor root mountpoint options... - type source ...
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type;
    if (type == "cgroup2" && point.find('\\') == std::string::npos) {
      return point;
    }
  }
  return {};
}

// Where cgroup2 is mounted, mounted first by the guest's first program.
// Empty when there is none.
std::string Cgroup2Mount() {
  std::string mount = FindCgroup2Mount();
  if (mount.empty() && ::getpid() == 1 && MakeGroup(GuestCgroupMount, true) == 0 &&
      ::mount("cgroup2", GuestCgroupMount, "cgroup2", 0, nullptr) == 0) {
    mount = GuestCgroupMount;
  }
  return mount;
}

// This process's group in the v2 hierarchy ("0::/path"), or "".
std::string OwnCgroup2Path() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    if (line.rfind("0::", 0) == 0) {
      return line.substr(3);
    }
  }
  return {};
}

}  // namespace

int FindParentGroup(ParentGroup& parent) {
  const std::string mount = Cgroup2Mount();
  if (mount.empty()) {
    DiagnoseRunner("no cgroup2 file system is mounted");
    return -ENOENT;
  }
  const std::string own = OwnCgroup2Path();
  if (own.empty() || own[0] != '/') {
    DiagnoseRunner("this process is in no cgroup v2 group");
    return -ENOENT;
  }
  parent.isRoot = own == "/";
  parent.path = parent.isRoot ? mount : mount + own;
  return 0;
}

std::string RunnerGroupPath(const std::string& parent, pid_t self) {
  return parent + "/" + RunnerGroupPrefix + std::to_string(self);
}

// Runner groups whose keeper could not remove them (it was killed too, or
// a process outlived its grace) stay behind; the next runner removes them
// once they are empty.
void SweepStaleGroups(const std::string& parent, pid_t self) {
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) {
    return;  // then the runner's own group cannot be made there either, and says so
  }
  const std::size_t prefix = std::strlen(RunnerGroupPrefix);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix, RunnerGroupPrefix) != 0) {
      continue;
    }
    const long pid = std::strtol(name.c_str() + prefix, nullptr, 10);
    if (pid <= 0 || pid == self || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
      continue;
    }
    std::string path = parent;
    path += '/';
    path += name;
    // One still populated stays for a later sweep: nothing to tell.
    (void)RemoveGroupTree(path.c_str());
  }
  ::closedir(dir);
}

}  // namespace qv::runner
