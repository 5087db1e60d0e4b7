#include "Containment/GroupPool.h"

#include <cerrno>
#include <cstring>

#include "Base/Diagnostics.h"
#include "Containment/GroupTree.h"

namespace qv::runner {

int GroupPool::Open(std::size_t limit) {
  limit_ = limit;
  const int result = changes_.Open();
  if (result != 0) {
    // Without a watch no kept group can be trusted: each run makes its own.
    DiagnoseRunner(std::string("groups are not reused (inotify: ") + std::strerror(-result) + ")");
  }
  return result;
}

void GroupPool::Watch(RunGroup& group) {
  std::lock_guard<std::mutex> lock(mutex_);
  group.watch = changes_.Watch(group.path);
}

RunGroup GroupPool::Take() {
  for (;;) {
    RunGroup group = TakeUntouched();
    if (group.path.empty()) {
      return group;
    }
    // Looked at again on its way out, off the lock: a process another run
    // put there (a clone into it leaves no trace among the changes), or a
    // freeze, since it came back.
    if (GroupIdle(group.events.Get()) == 0) {
      return group;
    }
    Discard(std::move(group));
  }
}

RunGroup GroupPool::TakeUntouched() {
  std::vector<RunGroup> touched;
  RunGroup group;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!kept_.empty()) {
      // One read takes in every change made so far to any group: those of
      // a group's own run as well as those since it came back.
      const int collected = changes_.Collect();
      if (collected != 0) {
        DiagnoseRunner(std::string("kept groups are distrusted: their changes cannot be read (inotify: ") +
                       std::strerror(-collected) + ")");
      }
    }
    while (!kept_.empty() && group.path.empty()) {
      RunGroup kept = std::move(kept_.back());
      kept_.pop_back();
      if (changes_.Touched(kept.watch)) {
        touched.push_back(std::move(kept));
      } else {
        group = std::move(kept);
      }
    }
  }
  for (RunGroup& bad : touched) {
    Discard(std::move(bad));
  }
  return group;
}

void GroupPool::Put(RunGroup&& group, bool knownEmpty, bool killed) {
  if (group.path.empty()) {
    return;
  }
  // Whether a tenant touched its files is read when it is next taken.
  if (!killed && group.Valid() && (knownEmpty || GroupIdle(group.events.Get()) == 0)) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (changes_.Valid() && kept_.size() < limit_) {
      kept_.push_back(std::move(group));
      return;
    }
  }
  Discard(std::move(group));
}

void GroupPool::Discard(RunGroup&& group) {
  if (group.path.empty()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.Forget(group.watch);
  }
  RunGroup gone = std::move(group);
  gone.dir.Reset();
  gone.procs.Reset();
  gone.events.Reset();
  const int killed = KillGroupAt(gone.path.c_str());
  if (killed != 0 && killed != -ENOENT) {
    DiagnoseRunner("cannot kill the discarded run group " + gone.path + ": " + std::strerror(-killed));
  }
  RemoveOrDoom(gone.path);
}

void GroupPool::RemoveOrDoom(const std::string& path) {
  if (RemoveGroupTree(path.c_str()) == 0) {
    return;
  }
  // Killed but not gone yet (or held by a process that cannot die now):
  // removed on a later try, or by the keeper.
  std::lock_guard<std::mutex> lock(mutex_);
  doomed_.push_back(path);
}

void GroupPool::RetryDoomed() {
  std::vector<std::string> doomed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    doomed.swap(doomed_);
  }
  for (const std::string& path : doomed) {
    (void)KillGroupAt(path.c_str());  // told when it was first discarded
    RemoveOrDoom(path);
  }
}

void GroupPool::Close() {
  std::vector<RunGroup> kept;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    kept.swap(kept_);
  }
  for (RunGroup& group : kept) {
    Discard(std::move(group));
  }
  RetryDoomed();
}

}  // namespace qv::runner
