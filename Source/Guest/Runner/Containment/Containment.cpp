#include "Containment/Containment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "Containment/CloneIntoGroup.h"
#include "Containment/GroupTree.h"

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
// How long a group read populated just past its program's reap is looked at
// again before what runs there is taken for the run's leftovers.
constexpr std::chrono::microseconds ExitSettleTime{50};
constexpr const char* PidsController = "pids";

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

// Writes `text` to a group's file; 0, or errno.
int WriteGroupFile(const std::string& path, const std::string& text) {
  const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!file.Valid()) {
    return errno;
  }
  ssize_t wrote;
  do {
    wrote = ::write(file.Get(), text.data(), text.size());
  } while (wrote < 0 && errno == EINTR);
  if (wrote < 0) {
    return errno;
  }
  return wrote == static_cast<ssize_t>(text.size()) ? 0 : EIO;
}

// Whether a group's cgroup.controllers names `controller`.
bool HasController(const std::string& group, const char* controller) {
  std::ifstream listed(group + "/cgroup.controllers");
  std::string name;
  while (listed >> name) {
    if (name == controller) {
      return true;
    }
  }
  return false;
}

// Whether a group holds a process of its own (not only its children's).
bool HasOwnProcesses(const std::string& group) {
  std::ifstream listed(group + "/cgroup.procs");
  pid_t pid = 0;
  return static_cast<bool>(listed >> pid);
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
    RemoveGroupTree(path.c_str());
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
  std::vector<RunGroup> kept;
  kept.swap(pool_);
  for (RunGroup& group : kept) {
    Discard(std::move(group));
  }
  RetryDoomed();
  if (!path_.empty()) {
    ::rmdir(path_.c_str());
    path_.clear();
  }
  keeper_.Release();  // the keeper sees the end and leaves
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

bool CgroupRoot::Open(std::string& error, std::uint64_t maxProcesses) {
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
  if (!changes_.Open()) {
    // Without a watch no kept group can be trusted: each run makes its own.
    std::fprintf(stderr, "qv-guest-runner: groups are not reused (inotify: %s)\n", std::strerror(errno));
  }
  maxProcesses_ = maxProcesses;
  limitsProcesses_ = maxProcesses_ != 0 && EnableProcessLimits(parent, own == "/", processLimitProblem_);
  if (!Probe(error) || !keeper_.Start(path_, error)) {
    Close();
    return false;
  }
  return true;
}

bool CgroupRoot::EnableProcessLimits(const std::string& parent, bool parentIsRoot, std::string& why) {
  // The runner's group offers pids to its run groups only once its parent
  // enables it below itself; a parent with processes of its own (other
  // than the root) must not. The kernel takes the write there (pids is a
  // threaded controller), but such a group becomes a thread root, and no
  // process can then enter any group below it (EOPNOTSUPP): under a
  // systemd unit, whose group holds the runner, every run would lose its
  // group. Then no run gets a limit.
  if (!HasController(path_, PidsController)) {
    if (!HasController(parent, PidsController)) {
      why = "no pids controller in " + parent;
      return false;
    }
    if (!parentIsRoot && HasOwnProcesses(parent)) {
      why = parent + " holds processes of its own";
      return false;
    }
    const int error = WriteGroupFile(parent + "/cgroup.subtree_control", "+pids");
    if (error != 0) {
      why = "cannot enable pids in " + parent + ": " + std::strerror(error);
      return false;
    }
  }
  const int error = WriteGroupFile(path_ + "/cgroup.subtree_control", "+pids");
  if (error != 0) {
    why = "cannot enable pids in " + path_ + ": " + std::strerror(error);
    return false;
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
    Discard(std::move(probe));
    return false;
  }
  if (cloneInto_ && !StartsChildrenIn(probe.dir.Get())) {
    cloneInto_ = false;
    probe.dir.Reset();
    if (!OpenEntry(probe)) {
      error = "cannot open " + probe.path + "/cgroup.procs: " + std::strerror(errno);
      Discard(std::move(probe));
      return false;
    }
  }
  const int why = cloneInto_ ? 0 : MoveChildInto(probe);
  if (why != 0) {
    error = "cannot move a process into a group under " + path_ + ": " + std::strerror(why);
    Discard(std::move(probe));
    return false;
  }
  GiveBack(std::move(probe));  // the first run's
  return true;
}

RunGroup CgroupRoot::TakeRunGroup() {
  RunGroup group;
  std::vector<RunGroup> unfit;
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    changes_.Collect();
    while (!pool_.empty() && group.path.empty()) {
      RunGroup kept = std::move(pool_.back());
      pool_.pop_back();
      // Looked at again on its way out: a process another run moved in, or
      // a freeze, since it came back.
      if (FitForRun(kept, false)) {
        group = std::move(kept);
      } else {
        unfit.push_back(std::move(kept));
      }
    }
  }
  for (RunGroup& bad : unfit) {
    Discard(std::move(bad));
  }
  // A kept group comes with its descriptors: nothing to open, so a runner
  // out of descriptors fails the run where a fresh one would, and no later.
  return group.path.empty() ? MakeRunGroup() : std::move(group);
}

void CgroupRoot::GiveBack(RunGroup&& group, bool knownEmpty, bool killed) {
  if (group.path.empty()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    changes_.Collect();
    if (pool_.size() < poolLimit_ && !killed && FitForRun(group, knownEmpty)) {
      pool_.push_back(std::move(group));
      return;
    }
  }
  Discard(std::move(group));
}

bool CgroupRoot::FitForRun(const RunGroup& group, bool knownEmpty) const {
  if (!group.Valid() || changes_.Touched(group.watch)) {
    return false;
  }
  return knownEmpty || ReadGroupState(group.events.Get()).Idle();
}

void CgroupRoot::Discard(RunGroup&& group) {
  if (group.path.empty()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    changes_.Forget(group.watch);
  }
  RunGroup gone = std::move(group);
  gone.dir.Reset();
  gone.procs.Reset();
  gone.events.Reset();
  KillGroupAt(gone.path.c_str());
  RemoveOrDoom(gone.path);
}

void CgroupRoot::RemoveOrDoom(const std::string& path) {
  if (RemoveGroupTree(path.c_str())) {
    return;
  }
  // Killed but not gone yet (or held by a process that cannot die now):
  // removed on a later try, or by the keeper.
  std::lock_guard<std::mutex> lock(poolMutex_);
  doomed_.push_back(path);
}

void CgroupRoot::RetryDoomed() {
  std::vector<std::string> doomed;
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    doomed.swap(doomed_);
  }
  for (const std::string& path : doomed) {
    KillGroupAt(path.c_str());
    RemoveOrDoom(path);
  }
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

bool CgroupRoot::StillPopulated(int events) { return ReadGroupState(events).populated; }

bool CgroupRoot::AwaitEmpty(const std::string& path, int milliseconds) {
  return AwaitGroupEmptyAt(path.c_str(), milliseconds);
}

RunGroup CgroupRoot::MakeRunGroup() {
  RunGroup group;
  if (path_.empty()) {
    return group;
  }
  RetryDoomed();
  std::string path = path_ + "/" + RunGroupPrefix + std::to_string(nextGroup_.fetch_add(1));
  if (::mkdir(path.c_str(), GroupMode) != 0) {
    return group;
  }
  group.path = std::move(path);
  group.killPath = group.path + "/cgroup.kill";
  // The runner's own settings come before the watch, which takes every
  // later change for a tenant's.
  const int limit = limitsProcesses_ ? WriteGroupFile(group.path + "/pids.max", std::to_string(maxProcesses_)) : 0;
  group.events.Reset(::open((group.path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  if (limit != 0 || !group.events.Valid() || !OpenEntry(group)) {
    const int why = limit != 0 ? limit : errno;
    ::rmdir(group.path.c_str());
    errno = why;
    return RunGroup();
  }
  std::lock_guard<std::mutex> lock(poolMutex_);
  group.watch = changes_.Watch(group.path);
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

bool CgroupRoot::ReplaceEndedKeeper(std::string& error) {
  if (path_.empty() || !keeper_.Ended()) {
    return true;
  }
  return keeper_.Start(path_, error);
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
