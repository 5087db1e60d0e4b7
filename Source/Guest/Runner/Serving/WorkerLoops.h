// The loops that serve a --listen socket's links, each on a thread of its
// own, and the choice of which of them takes a new link: the one with the
// fewest, among equals the next in turn.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "Links/HandOff.h"
#include "Links/LinkLoop.h"

namespace qv::runner {

class WorkerLoops {
 public:
  explicit WorkerLoops(RunnerShared& shared) : shared_(shared) {}
  WorkerLoops(const WorkerLoops&) = delete;
  WorkerLoops& operator=(const WorkerLoops&) = delete;
  ~WorkerLoops() { Stop(); }

  // Starts `count` loops, fewer when the descriptor limit is tight, since
  // each holds a few: 0, or -errno with the step that failed as a
  // diagnostics line.
  int Start(unsigned count);
  // Each loop kills and reaps its own commands on its thread; returns once
  // every thread has.
  void Stop();

  bool Empty() const { return workers_.empty(); }
  void HandOff(HandedLink link);

 private:
  struct Worker {
    std::unique_ptr<LinkLoop> loop;
    std::thread thread;
  };

  RunnerShared& shared_;
  std::vector<Worker> workers_;
  std::size_t next_ = 0;  // where the search for the least busy starts
};

}  // namespace qv::runner
