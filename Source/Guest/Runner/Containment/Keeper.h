// The keeper (qv-keeper): a process that outlives the runner just long
// enough to end every run the runner left, however the runner ended
// (SIGKILL included), and to remove its groups. It reads its end of a pipe
// that only the runner holds the other end of, and acts once every copy of
// that end is closed.
//
// A run that may signal it (root in the guest) can kill the keeper; the
// runner watches its pidfd and starts another at once, so only a SIGKILL of
// the runner in the moment between the two leaves runs behind. The keeper
// may be forked from a threaded runner: it makes only async-signal-safe
// calls (GroupTree.h).
#pragma once

#include <sys/types.h>

#include <string>

#include "UniqueFd.h"

namespace qv::runner {

class Keeper {
 public:
  // Starts a keeper for the runner's group at `group`; 0 or -errno (a
  // pipe or a fork refused).
  int Start(const std::string& group);
  // A pidfd of the keeper, readable once it has ended; -1 without one.
  int ExitWatch() const { return exit_.Get(); }
  // Whether the keeper has ended (the pidfd says so).
  bool Ended() const;
  // Lets the keeper go: it ends the runner's runs and leaves.
  void Release();

 private:
  std::string group_;
  UniqueFd watch_;  // the runner's end of the pipe
  UniqueFd exit_;
};

}  // namespace qv::runner
