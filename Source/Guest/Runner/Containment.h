// How the runner keeps everything a run starts from outliving the run.
//
// Every run has a shepherd (Shepherd.h): a child subreaper tied to the
// runner by PR_SET_PDEATHSIG. It needs nothing but fork and /proc, so it
// works on any host, as root or not, and as the guest's first program; it
// alone meets every promise, including the runner's own SIGKILL, which no
// cgroup can notice by itself.
//
// Where the runner may create cgroup v2 groups (the guest mounts cgroup2; a
// host's root with a writable v2 tree), each run also gets a group of its
// own, and the shepherd ends the run with cgroup.kill before it walks its
// tree: the kernel kills the whole group at once, so a run that forks
// faster than it can be killed one by one still ends. Groups hang under one
// group per runner, `<the runner's own group>/qv-runner.<pid>`.
//
//   auto        a group per run when one can be made, else the shepherd alone
//   cgroup      a group per run, or the runner does not start
//   subreaper   the shepherd alone
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "UniqueFd.h"

namespace qv::runner {

enum class ContainmentMode { Auto, Cgroup, Subreaper };

// Parses auto|cgroup|subreaper; false for anything else.
bool ParseContainmentMode(const std::string& text, ContainmentMode& mode);

// One run's group: its cgroup.procs, open for the program to write itself
// there, and its paths. Empty when the run has none. cgroup.kill is opened
// only to end the run: a descriptor held per run would come out of the
// links' share of the limit.
struct RunGroup {
  UniqueFd procs;
  std::string path;
  std::string killPath;
  bool Valid() const { return procs.Valid(); }
};

class CgroupRoot {
 public:
  CgroupRoot() = default;
  CgroupRoot(const CgroupRoot&) = delete;
  CgroupRoot& operator=(const CgroupRoot&) = delete;
  ~CgroupRoot();

  // Makes the runner's group and proves a process can be moved into a
  // group under it and killed there; false with the reason otherwise.
  // Call before any thread starts.
  bool Open(std::string& error);
  bool Valid() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }

  // A fresh group for one run; empty when it cannot be made, and the run
  // is then held by its shepherd alone.
  RunGroup MakeRunGroup();
  // Removes a run's group; it must be empty.
  static void RemoveRunGroup(const std::string& path);
  // Kills every process in a run's group at once.
  static void KillRunGroup(const std::string& killPath);

 private:
  // Proves a process can be moved into a run group here and killed there.
  bool Probe(std::string& error);
  void Close();

  std::string path_;  // the runner's group; empty without groups
  std::atomic<std::uint64_t> nextGroup_{1};  // every loop makes groups
};

}  // namespace qv::runner
