#include "Containment/Containment.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Base/DescriptorLimit.h"
#include "Base/Diagnostics.h"
#include "Containment/CgroupMount.h"
#include "Containment/CloneIntoGroup.h"
#include "Containment/GroupFiles.h"
#include "Containment/GroupProbe.h"
#include "Containment/ProcessLimits.h"

namespace qv::runner {
namespace {

// Empty groups kept for later runs: enough for the runs of a busy runner at
// once, few enough that an idle runner holds little in the kernel. Each
// keeps two descriptors open, so at most one group is kept per this many
// descriptors of the runner's limit.
constexpr std::size_t PooledGroupsMax = 64;
constexpr std::size_t DescriptorsPerPooledGroup = 16;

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

int CgroupRoot::Open(std::uint64_t maxProcesses, bool tellLimits) {
  ParentGroup parent;
  int result = FindParentGroup(parent);
  if (result != 0) {
    return result;
  }
  const pid_t self = ::getpid();
  SweepStaleGroups(parent.path, self);
  const std::string path = RunnerGroupPath(parent.path, self);
  result = MakeGroup(path, true);
  if (result != 0) {
    DiagnoseRunner("cannot create " + path + ": " + std::strerror(-result));
    return result;
  }
  recipe_.parent = path;
  (void)pool_.Open(DescriptorLimitShare(DescriptorsPerPooledGroup, PooledGroupsMax));  // says why when groups are not to be kept
  if (maxProcesses != 0 && EnableProcessLimits(parent, path, tellLimits) == 0) {
    recipe_.processMax = maxProcesses;
  }
  recipe_.cloneInto = CanCloneIntoGroup();
  RunGroup probe;
  result = NewRunGroup(probe);
  if (result != 0) {
    DiagnoseRunner("cannot make a group under " + path + ": " + std::strerror(-result));
  } else {
    result = ProbeRunGroup(recipe_, probe);
  }
  if (result == 0) {
    result = keeper_.Start(path);
    if (result != 0) {
      DiagnoseRunner(std::string("cannot start the keeper (qv-keeper): ") + std::strerror(-result));
    }
  }
  if (result != 0) {
    pool_.Discard(std::move(probe));
    Close();
    return result;
  }
  pool_.Put(std::move(probe), false, false);  // the first run's
  return 0;
}

void CgroupRoot::Close() {
  pool_.Close();
  if (!recipe_.parent.empty()) {
    ::rmdir(recipe_.parent.c_str());  // the keeper removes it should a run's leftovers hold it
    recipe_ = RunGroupRecipe();
  }
  keeper_.Release();  // the keeper sees the end and leaves
}

int CgroupRoot::NewRunGroup(RunGroup& group) {
  pool_.RetryDoomed();
  const int result = MakeRunGroup(recipe_, nextGroup_.fetch_add(1), group);
  if (result == 0) {
    pool_.Watch(group);
  }
  return result;
}

RunGroup CgroupRoot::TakeRunGroup() {
  // A kept group comes with its descriptors: nothing to open, so a runner
  // out of descriptors fails the run where a fresh one would, and no later.
  RunGroup group = pool_.Take();
  if (group.path.empty() && Valid()) {
    const int result = NewRunGroup(group);
    if (result != 0) {
      DiagnoseRunner("cannot make a run group under " + recipe_.parent + " (" + std::strerror(-result) +
                     "); the run is held by a shepherd");
    }
  }
  return group;
}

void CgroupRoot::GiveBack(RunGroup&& group, bool knownEmpty, bool killed) {
  pool_.Put(std::move(group), knownEmpty, killed);
}

int CgroupRoot::ReplaceEndedKeeper() {
  if (!Valid() || !keeper_.Ended()) {
    return 0;
  }
  return keeper_.Start(recipe_.parent);
}

}  // namespace qv::runner
