// The commands running for each unit, across every event loop of the runner.
//
// A kill for a unit may arrive on any link, so it must reach commands that
// other loops own. Each loop registers the commands it starts and reaps them
// only through here: a command leaves the registry in the same locked step
// that reaps it, so a kill never signals a group whose leader has been
// reaped and whose number may already belong to someone else.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace qv::runner {

class ProcessGroups {
 public:
  void Add(pid_t leader, std::uint32_t unit);

  // Kills the process group of every registered command of unit.
  void KillUnit(std::uint32_t unit);

  // waitpid(pid, WNOHANG) for a child of the calling thread (pid -1: any of
  // them) that also forgets the reaped command. Returns what waitpid does.
  pid_t Reap(pid_t pid, int& status);

  // Blocks until the given child of the calling thread ends, then forgets it.
  void ReapBlocking(pid_t pid);

 private:
  std::mutex mutex_;
  std::unordered_map<pid_t, std::uint32_t> units_;  // group leader -> unit
};

}  // namespace qv::runner
