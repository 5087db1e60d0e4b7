#include "Containment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qv::runner {
namespace {

constexpr const char* RunnerGroupPrefix = "qv-runner.";
constexpr const char* RunGroupPrefix = "run.";
// Where the guest's first program mounts cgroup2 when nobody has.
constexpr const char* GuestCgroupMount = "/sys/fs/cgroup";
constexpr mode_t GroupMode = 0755;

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

// Runner groups whose runner died by SIGKILL stay behind, empty once their
// shepherds have ended the runs; the next runner removes them.
void SweepStaleGroups(const std::string& parent, pid_t self) {
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) {
    return;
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
    if (DIR* runs = ::opendir(path.c_str())) {
      while (const dirent* run = ::readdir(runs)) {
        if (std::strncmp(run->d_name, RunGroupPrefix, std::strlen(RunGroupPrefix)) == 0) {
          std::string group = path;
          group += '/';
          group += run->d_name;
          ::rmdir(group.c_str());
        }
      }
      ::closedir(runs);
    }
    ::rmdir(path.c_str());
  }
  ::closedir(dir);
}

}  // namespace

bool ParseContainmentMode(const std::string& text, ContainmentMode& mode) {
  if (text == "auto") {
    mode = ContainmentMode::Auto;
  } else if (text == "cgroup") {
    mode = ContainmentMode::Cgroup;
  } else if (text == "subreaper") {
    mode = ContainmentMode::Subreaper;
  } else {
    return false;
  }
  return true;
}

CgroupRoot::~CgroupRoot() { Close(); }

void CgroupRoot::Close() {
  if (!path_.empty()) {
    ::rmdir(path_.c_str());
    path_.clear();
  }
}

namespace {

// Where cgroup2 is mounted; mounted first when the runner is the guest's
// first program, since nobody else will. Empty when there is none.
std::string Cgroup2Mount() {
  std::string mount = FindCgroup2Mount();
  if (mount.empty() && ::getpid() == 1) {
    ::mkdir(GuestCgroupMount, GroupMode);
    if (::mount("cgroup2", GuestCgroupMount, "cgroup2", 0, nullptr) == 0) {
      mount = GuestCgroupMount;
    }
  }
  return mount;
}

// Moves a throwaway child into the group; 0, or why it could not.
int MoveChildInto(const RunGroup& probe) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool moved = ::write(probe.procs.Get(), "0", 1) == 1;
    ::_exit(moved ? 0 : errno);
  }
  if (child < 0) {
    return errno;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) {
    return EPERM;
  }
  return WEXITSTATUS(status);
}

}  // namespace

bool CgroupRoot::Open(std::string& error) {
  const std::string mount = Cgroup2Mount();
  if (mount.empty()) {
    error = "no cgroup2 file system is mounted";
    return false;
  }
  const std::string own = OwnCgroup2Path();
  if (own.empty() || own[0] != '/') {
    error = "this process is in no cgroup v2 group";
    return false;
  }
  const std::string parent = own == "/" ? mount : mount + own;
  const pid_t self = ::getpid();
  SweepStaleGroups(parent, self);
  const std::string path = parent + "/" + RunnerGroupPrefix + std::to_string(self);
  if (::mkdir(path.c_str(), GroupMode) != 0 && errno != EEXIST) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  if (!Probe(error)) {
    Close();
    return false;
  }
  return true;
}

bool CgroupRoot::Probe(std::string& error) {
  // That a group can be made does not mean a process may be moved into it,
  // and not every kernel has cgroup.kill (5.14): try both once, on a
  // throwaway child.
  RunGroup probe = MakeRunGroup();
  if (!probe.Valid() || ::access(probe.killPath.c_str(), W_OK) != 0) {
    error = "cannot make a group with cgroup.kill under " + path_ + ": " + std::strerror(errno);
    if (!probe.path.empty()) {
      RemoveRunGroup(probe.path);
    }
    return false;
  }
  const int why = MoveChildInto(probe);
  probe.procs.Reset();
  RemoveRunGroup(probe.path);
  if (why != 0) {
    error = "cannot move a process into a group under " + path_ + ": " + std::strerror(why);
    return false;
  }
  return true;
}

RunGroup CgroupRoot::MakeRunGroup() {
  RunGroup group;
  if (path_.empty()) {
    return group;
  }
  std::string path = path_ + "/" + RunGroupPrefix + std::to_string(nextGroup_.fetch_add(1));
  if (::mkdir(path.c_str(), GroupMode) != 0) {
    return group;
  }
  group.procs.Reset(::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  if (!group.procs.Valid()) {
    const int why = errno;
    ::rmdir(path.c_str());
    errno = why;
    return group;
  }
  group.killPath = path + "/cgroup.kill";
  group.path = std::move(path);
  return group;
}

void CgroupRoot::RemoveRunGroup(const std::string& path) {
  if (!path.empty()) {
    ::rmdir(path.c_str());
  }
}

void CgroupRoot::KillRunGroup(const std::string& killPath) {
  const int fd = ::open(killPath.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (::write(fd, "1", 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
  }
}

}  // namespace qv::runner
