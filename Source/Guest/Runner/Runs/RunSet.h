// The runs of one loop: started for a link's unit, their output read and
// passed to the link, their end reported, killed when the link goes, and
// forgotten in one place. A run's state moves only in Move, by the table in
// RunLife.h; every handler here turns what it saw into an event of that
// table.
//
// The runs know their link only by its id and reach it only through the
// RunOutlet it gives them; when a link holds all it may, its runs' pipes
// are left unread (paused) until it takes them again (ResumeLink).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Base/EpollInterest.h"
#include "Containment/ProcessGroups.h"
#include "Containment/UnitKey.h"
#include "Launch/Launcher.h"
#include "Runs/RunLife.h"
#include "Runs/RunOutlet.h"
#include "Runs/RunTable.h"

namespace qv::runner {

class RunSet {
 public:
  RunSet(EpollSet& epoll, ProcessGroups& groups, const RunOutlet& outlet);
  RunSet(const RunSet&) = delete;
  RunSet& operator=(const RunSet&) = delete;
  ~RunSet();

  // Starts `args` for the link's `unit` (`key`: whose the unit is); when it
  // cannot start, the link is told why and the exit code that says so.
  void Start(std::uint64_t link, std::uint32_t unit, UnitKey key, const std::vector<std::string>& args,
             const LaunchSettings& settings);
  // The link has closed, or its host's session ended: its runs are killed.
  void DetachLink(std::uint64_t link);
  // The link takes output again: its runs' pipes are read again.
  void ResumeLink(std::uint64_t link);

  // A run's epoll events (RunSource).
  void OnOutput(std::uint64_t id);
  void OnExit(std::uint64_t id);
  // Reaps any child that has ended, as SIGCHLD asks the main loop to.
  void ReapLeftovers();
  // Drains the runs their links resumed during the last event.
  void DrainResumed();

  // Kills every run and waits for each, so that nothing a run started
  // outlives the loop.
  void EndAll();
  bool Empty() const { return table_.Empty(); }

 private:
  // The links' share of the runs: which are whose, and whose pipes wait.
  struct LinkRuns {
    std::vector<std::uint64_t> runs;
    bool paused = false;  // the link reads slower than its commands write
  };

  // The one place a run's state changes. `detail`: the wait status that
  // came with ProgramEnded or NothingLeft, the errno with StartFailed.
  RunAction Move(Run& run, RunEvent event, int detail = 0);
  // The one place a command's output is read and passed on.
  void Drain(Run& run, bool untilDry);
  void Pause(std::uint64_t link);
  // The one place a run is forgotten.
  void Retire(Run& run);

  // What a run's exit watch says (RunWatch.cpp).
  void OnShepherdExit(Run& run);
  void OnGroupExit(Run& run);
  void GroupProgramReaped(Run& run, int status);
  void ShepherdEnded(Run& run);

  EpollSet& epoll_;
  ProcessGroups& groups_;
  const RunOutlet outlet_;
  RunTable table_;
  std::unordered_map<std::uint64_t, LinkRuns> links_;
  // Runs whose link resumed reading their pipes: given the Resumed event
  // after the event that resumed them, since their pipes may never signal
  // again.
  std::vector<std::uint64_t> resumed_;
};

}  // namespace qv::runner
