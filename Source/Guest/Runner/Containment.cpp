#include "Containment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "CloneIntoGroup.h"

namespace qv::runner {
namespace {

constexpr const char* RunnerGroupPrefix = "qv-runner.";
constexpr const char* RunGroupPrefix = "run.";
// Where the guest's first program mounts cgroup2 when nobody has.
constexpr const char* GuestCgroupMount = "/sys/fs/cgroup";
constexpr mode_t GroupMode = 0755;
// Empty groups kept for later runs: enough for the runs of a busy runner at
// once, few enough that an idle runner holds little in the kernel. Each
// keeps two descriptors open, so at most one group is kept per this many
// descriptors of the runner's limit.
constexpr std::size_t PooledGroupsMax = 64;
constexpr rlim_t DescriptorsPerPooledGroup = 16;
// How long the keeper waits for a killed tree to be gone before it removes
// the groups (SIGKILL is quick; a process in uninterruptible sleep is not).
constexpr int KeeperGraceMilliseconds = 5000;
// How long a group read populated just past its program's reap is looked at
// again before what runs there is taken for the run's leftovers.
constexpr std::chrono::microseconds ExitSettleTime{50};
constexpr const char* KeeperName = "qv-keeper";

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

// Removes the run groups under a runner's group, then the group itself.
void RemoveTree(const std::string& path) {
  if (DIR* runs = ::opendir(path.c_str())) {
    while (const dirent* run = ::readdir(runs)) {
      if (std::strncmp(run->d_name, RunGroupPrefix, std::strlen(RunGroupPrefix)) == 0) {
        ::rmdir((path + "/" + run->d_name).c_str());
      }
    }
    ::closedir(runs);
  }
  ::rmdir(path.c_str());
}

// Runner groups whose keeper could not remove them (it was killed too, or
// a process outlived its grace) stay behind; the next runner removes them
// once they are empty.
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
    RemoveTree(path);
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
  for (const RunGroup& group : pool_) {
    RemoveRunGroup(group.path);
  }
  pool_.clear();
  if (!path_.empty()) {
    ::rmdir(path_.c_str());
    path_.clear();
  }
  keeperWatch_.Reset();  // the keeper sees the end and leaves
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

[[noreturn]] void ExitAtOnce(void* /*unused*/) { ::_exit(0); }

// Whether the kernel starts a child in the group open at `dir` (5.7 and
// later, where the group's type allows it), tried once on a child that
// exits at once.
bool StartsChildrenIn(int dir) {
  alignas(64) static unsigned char stack[4096];
  int pidfd = -1;
  const pid_t child = CloneIntoGroup(dir, pidfd, ExitAtOnce, nullptr, stack, sizeof stack);
  const UniqueFd exit(pidfd);
  if (child < 0) {
    return false;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
  poolLimit_ = PooledGroupsMax;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    poolLimit_ = static_cast<std::size_t>(
        std::clamp<rlim_t>(files.rlim_cur / DescriptorsPerPooledGroup, 1, PooledGroupsMax));
  }
  if (!Probe(error) || !StartKeeper(error)) {
    Close();
    return false;
  }
  return true;
}

namespace {

// The keeper: reads until every copy of the runner's end of its pipe is
// closed, which happens however the runner ends, then ends every run the
// runner left and removes the groups. Forked before any thread starts, so
// it may allocate.
[[noreturn]] void RunKeeper(int watch, const std::string& path) {
  ::prctl(PR_SET_NAME, KeeperName);
  // A terminal's Ctrl-C or a signal to the runner's process group must not
  // take it before the runner: it leaves on its own once the runner has.
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    ::signal(number, SIG_IGN);
  }
  ::syscall(SYS_close_range, 0U, static_cast<unsigned>(watch) - 1, 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(watch) + 1, ~0U, 0U);
  char byte = 0;
  while (::read(watch, &byte, 1) != 0 && errno == EINTR) {
  }
  CgroupRoot::KillRunGroup(path + "/cgroup.kill");
  CgroupRoot::AwaitEmpty(path, KeeperGraceMilliseconds);
  RemoveTree(path);
  ::_exit(0);
}

}  // namespace

bool CgroupRoot::StartKeeper(std::string& error) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    error = std::string("cannot start the keeper: pipe: ") + std::strerror(errno);
    return false;
  }
  UniqueFd readEnd(ends[0]);
  keeperWatch_.Reset(ends[1]);
  const pid_t keeper = ::fork();
  if (keeper < 0) {
    error = std::string("cannot start the keeper: fork: ") + std::strerror(errno);
    keeperWatch_.Reset();
    return false;
  }
  if (keeper == 0) {
    keeperWatch_.Reset();
    RunKeeper(readEnd.Get(), path_);
  }
  return true;
}

bool CgroupRoot::Probe(std::string& error) {
  // That a group can be made does not mean a process may be put into it,
  // and not every kernel has cgroup.kill (5.14): try both once, on a
  // throwaway child. A child started in the group proves it as well as a
  // child moved there, at the price of no copy of this process (a fork
  // costs milliseconds in an emulated guest, where a runner starts for
  // every port at boot), so that is tried first where the build can.
  cloneInto_ = CanCloneIntoGroup();
  RunGroup probe = MakeRunGroup();
  if (!probe.Valid() || ::access(probe.killPath.c_str(), W_OK) != 0) {
    error = "cannot make a group with cgroup.kill under " + path_ + ": " + std::strerror(errno);
    RemoveRunGroup(probe.path);
    return false;
  }
  if (cloneInto_ && !StartsChildrenIn(probe.dir.Get())) {
    cloneInto_ = false;
    probe.dir.Reset();
    if (!OpenEntry(probe)) {
      const int why = errno;
      RemoveRunGroup(probe.path);
      error = "cannot open " + probe.path + "/cgroup.procs: " + std::strerror(why);
      return false;
    }
  }
  const int why = cloneInto_ ? 0 : MoveChildInto(probe);
  if (why != 0) {
    RemoveRunGroup(probe.path);
    error = "cannot move a process into a group under " + path_ + ": " + std::strerror(why);
    return false;
  }
  GiveBack(std::move(probe));  // the first run's
  return true;
}

RunGroup CgroupRoot::TakeRunGroup() {
  RunGroup group;
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    if (!pool_.empty()) {
      group = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  // A kept group comes with its descriptors: nothing to open, so a runner
  // out of descriptors fails the run where a fresh one would, and no later.
  return group.path.empty() ? MakeRunGroup() : std::move(group);
}

void CgroupRoot::GiveBack(RunGroup&& group, bool knownEmpty) {
  if (group.path.empty()) {
    return;
  }
  if (knownEmpty || (group.events.Valid() && !StillPopulated(group.events.Get()))) {
    std::lock_guard<std::mutex> lock(poolMutex_);
    if (pool_.size() < poolLimit_) {
      pool_.push_back(std::move(group));
      return;
    }
  }
  RemoveRunGroup(group.path);  // fails while populated: the keeper's then
}

bool CgroupRoot::Populated(const std::string& path) {
  const UniqueFd events(::open((path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  return events.Valid() && StillPopulated(events.Get());  // gone: empty
}

UniqueFd CgroupRoot::WatchWhilePopulated(const RunGroup& group) {
  if (!group.events.Valid() || !PopulatedPastExit(group.events.Get())) {
    return UniqueFd();
  }
  // The run's own, so that the group's stays with the group.
  UniqueFd watch(::fcntl(group.events.Get(), F_DUPFD_CLOEXEC, 0));
  if (!watch.Valid()) {
    // Still populated, but no descriptor to be told when it is not: look
    // again by path until it is (rare: out of descriptors).
    watch.Reset(::open((group.path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  }
  return watch;
}

bool CgroupRoot::PopulatedPastExit(int events) {
  // An exiting process may still count in its group a moment after its
  // parent has reaped it (seen here: read at once, a group emptied by the
  // reap was often still populated). Looked at again for a little while, so
  // that a run that left nothing is not taken for one that did (the run
  // would linger, and its group be missing from the pool for the next run).
  const auto until = std::chrono::steady_clock::now() + ExitSettleTime;
  while (StillPopulated(events)) {
    if (std::chrono::steady_clock::now() >= until) {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

bool CgroupRoot::StillPopulated(int events) {
  // "populated 0|1\nfrozen 0|1\n"; a read from the start re-arms EPOLLPRI.
  constexpr const char* Field = "populated ";
  char text[128];
  const ssize_t got = ::pread(events, text, sizeof text - 1, 0);
  if (got <= 0) {
    return false;
  }
  text[got] = '\0';
  const char* field = std::strstr(text, Field);
  return field != nullptr && field[std::strlen(Field)] == '1';
}

bool CgroupRoot::AwaitEmpty(const std::string& path, int milliseconds) {
  constexpr int StepMilliseconds = 2;
  for (int waited = 0; Populated(path); waited += StepMilliseconds) {
    if (waited >= milliseconds) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(StepMilliseconds));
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
  group.killPath = path + "/cgroup.kill";
  group.events.Reset(::open((path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  group.path = std::move(path);
  if (!group.events.Valid() || !OpenEntry(group)) {
    const int why = errno;
    ::rmdir(group.path.c_str());
    errno = why;
    return RunGroup();
  }
  return group;
}

bool CgroupRoot::OpenEntry(RunGroup& group) const {
  if (cloneInto_) {
    group.dir.Reset(::open(group.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return group.dir.Valid();
  }
  group.procs.Reset(::open((group.path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  return group.procs.Valid();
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
