// A run's life as RunLife.h writes it: the one step that moves it and the
// actions the table names; its start, its links' pauses and its retiring.
#include "Runs/RunSet.h"

#include <algorithm>
#include <cerrno>

#include "Launch/ExitCodes.h"
#include "Runs/RunHolder.h"

namespace qv::runner {

RunSet::RunSet(EpollSet& epoll, ProcessGroups& groups, const RunOutlet& outlet)
    : epoll_(epoll), groups_(groups), outlet_(outlet) {}

RunSet::~RunSet() { EndAll(); }

void RunSet::Start(std::uint64_t link, std::uint32_t unit, UnitKey key, const std::vector<std::string>& args,
                   const LaunchSettings& settings) {
  Launched command;
  const int started = table_.Launch(groups_, args, key, settings, command);
  if (started < 0) {
    outlet_.TellText(link, unit, CannotRunLine(args, -started));
    outlet_.TellExit(link, unit, CannotRunExitCode(-started));
    return;
  }
  Run& run = table_.Add(epoll_, link, unit, std::move(command));
  run.program = args.front();
  LinkRuns& owner = links_[link];
  owner.runs.push_back(run.id);
  run.outputInterest.Want(owner.paused ? 0u : EPOLLIN);
}

RunAction RunSet::Move(Run& run, RunEvent event, int detail) {
  const RunTransition step = RunStep(run.state, event);
  run.state = step.next;
  switch (step.action) {
    case RunAction::None:
      break;
    case RunAction::ExitUnstarted:
      outlet_.TellText(run.linkId, run.unit, CannotRunLine({run.program}, detail));
      run.exitCode = CannotRunExitCode(detail);
      Drain(run, true);  // what it wrote before failing, then the exit
      break;
    case RunAction::Exit:
      run.exitCode = ExitCodeOf(detail);
      Drain(run, true);  // everything it wrote before exiting is in the pipe now
      break;
    case RunAction::Drain:
      Drain(run, true);
      break;
    case RunAction::TellExit:
      outlet_.TellExit(run.linkId, run.unit, run.exitCode);
      // What it left behind may hold the pipe; its output ends with the exit.
      run.outputInterest.Close();
      run.output.Reset();
      outlet_.Flush(run.linkId);  // the exit first; retiring the run can wait
      break;
    case RunAction::Kill:
      // Whatever it still runs, the program's leftovers included, goes
      // with the link.
      KillRun(groups_, run);
      run.outputInterest.Close();
      run.output.Reset();
      break;
    case RunAction::Collect:
      CollectRun(groups_, run);
      break;
  }
  // An action may have moved the run on already (an exit drained to its
  // end); only the step that reached Retired forgets it.
  if (step.next == RunState::Retired) {
    Retire(run);
  }
  return step.action;
}

void RunSet::Drain(Run& run, bool untilDry) {
  const std::uint64_t link = run.linkId;
  bool dry = false;
  while (run.output.Valid()) {
    const ssize_t got = outlet_.ReadOutput(link, run.output.Get(), run.unit);
    if (got > 0) {
      if (!untilDry || !outlet_.Flush(link)) {
        break;
      }
      continue;
    }
    if (got == -EINTR) {
      continue;
    }
    if (got == -ENOBUFS) {
      Pause(link);
      break;
    }
    if (got == -EAGAIN || got == -EWOULDBLOCK) {
      dry = true;
      break;
    }
    run.outputInterest.Close();  // end of output (or a pipe error, treated alike)
    run.output.Reset();
  }
  if ((dry || !run.output.Valid()) && Move(run, RunEvent::OutputDone) == RunAction::TellExit) {
    return;  // flushed with the exit; the run may be forgotten already
  }
  outlet_.Flush(link);
}

void RunSet::DetachLink(std::uint64_t link) {
  auto found = links_.find(link);
  if (found == links_.end()) {
    return;
  }
  const std::vector<std::uint64_t> ids = std::move(found->second.runs);
  links_.erase(found);
  for (std::uint64_t id : ids) {
    Run& run = *table_.Find(id);
    run.linkId = 0;
    Move(run, RunEvent::LinkGone);
  }
}

void RunSet::Pause(std::uint64_t link) {
  LinkRuns& owner = links_[link];
  if (owner.paused) {
    return;
  }
  owner.paused = true;
  for (std::uint64_t id : owner.runs) {
    table_.Find(id)->outputInterest.Want(0);
  }
}

void RunSet::ResumeLink(std::uint64_t link) {
  auto found = links_.find(link);
  if (found == links_.end() || !found->second.paused) {
    return;
  }
  found->second.paused = false;
  for (std::uint64_t id : found->second.runs) {
    table_.Find(id)->outputInterest.Want(EPOLLIN);
    resumed_.push_back(id);
  }
}

void RunSet::DrainResumed() {
  while (!resumed_.empty()) {
    const std::uint64_t id = resumed_.back();
    resumed_.pop_back();
    if (Run* run = table_.Find(id)) {
      Move(*run, RunEvent::Resumed);
    }
  }
}

void RunSet::OnOutput(std::uint64_t id) {
  Run* run = table_.Find(id);
  if (run != nullptr && run->output.Valid()) {
    Drain(*run, false);
  }
}

void RunSet::Retire(Run& run) {
  GiveBackGroup(groups_, run);
  auto owner = links_.find(run.linkId);
  if (owner != links_.end()) {
    std::vector<std::uint64_t>& runs = owner->second.runs;
    runs.erase(std::remove(runs.begin(), runs.end(), run.id), runs.end());
  }
  table_.Forget(run);
}

void RunSet::EndAll() {
  // Every kill first, so that the waits overlap.
  const std::vector<std::uint64_t> ids = table_.Ids();
  for (std::uint64_t id : ids) {
    KillRun(groups_, *table_.Find(id));
  }
  for (std::uint64_t id : ids) {
    Move(*table_.Find(id), RunEvent::Stop);
  }
  links_.clear();
  resumed_.clear();
}

}  // namespace qv::runner
