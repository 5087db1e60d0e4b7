#include "Containment/RunGroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "Containment/GroupFiles.h"
#include "Containment/GroupTree.h"

namespace qv::runner {
namespace {

constexpr const char* RunGroupPrefix = "run.";
// How long a group read populated just past its program's reap is looked at
// again before what runs there is taken for the run's leftovers.
constexpr std::chrono::microseconds ExitSettleTime{50};

// StillPopulated, read right after the group's program was reaped.
bool PopulatedPastExit(int events) {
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

}  // namespace

int MakeRunGroup(const RunGroupRecipe& recipe, std::uint64_t number, RunGroup& group) {
  group = RunGroup();
  std::string path = recipe.parent + "/" + RunGroupPrefix + std::to_string(number);
  int result = MakeGroup(path);
  if (result != 0) {
    return result;
  }
  group.path = std::move(path);
  // The runner's own settings come before its watch (GroupPool::Watch),
  // which takes every later change for a tenant's.
  if (recipe.processMax != 0) {
    result = WriteGroupFile(group.path + "/pids.max", std::to_string(recipe.processMax));
  }
  if (result == 0) {
    result = OpenGroupFile(group.path + "/cgroup.events", O_RDONLY, group.events);
  }
  if (result == 0) {
    result = OpenRunGroupEntry(recipe, group);
  }
  if (result != 0) {
    ::rmdir(group.path.c_str());  // new and empty: nothing to kill
    group = RunGroup();
  }
  return result;
}

int OpenRunGroupEntry(const RunGroupRecipe& recipe, RunGroup& group) {
  if (recipe.cloneInto) {
    return OpenGroupFile(group.path, O_RDONLY | O_DIRECTORY, group.dir);
  }
  return OpenGroupFile(group.path + "/cgroup.procs", O_WRONLY, group.procs);
}

int KillRunGroup(const std::string& path) { return KillGroupAt(path.c_str()); }

UniqueFd WatchWhilePopulated(const RunGroup& group) {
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

bool StillPopulated(int events) {
  GroupState state;
  return ReadGroupState(events, state) == 0 && state.populated;
}

int AwaitGroupEmpty(const std::string& path, int milliseconds) {
  return AwaitGroupEmptyAt(path.c_str(), milliseconds);
}

}  // namespace qv::runner
