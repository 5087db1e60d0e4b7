// Where the runner's groups go: the cgroup2 mount, this process's own
// group in it, and what earlier runners left there.
#pragma once

#include <sys/types.h>

#include <string>

namespace qv::runner {

// The group the runner's own group is made in: the one this process is in.
struct ParentGroup {
  std::string path;
  bool isRoot = false;  // the tree's root, which may hold processes and still delegate
};

// Finds the parent group, mounting cgroup2 first when the runner is the
// guest's first program (nobody else will). 0, or -ENOENT with a
// diagnostics line saying what is missing.
int FindParentGroup(ParentGroup& parent);

// Removes the runner groups under `parent` whose runner (and keeper) is
// gone and which are empty by now; `self` is this runner's. Each
// group's name carries its runner's pid.
void SweepStaleGroups(const std::string& parent, pid_t self);
// This runner's group under `parent`.
std::string RunnerGroupPath(const std::string& parent, pid_t self);

}  // namespace qv::runner
