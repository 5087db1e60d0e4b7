// A link's runs: started, their output read and framed, their end reported,
// killed when their link goes, and retired in one place.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Launch/CommandSpawn.h"
#include "Links/GuestMessage.h"
#include "Links/LinkLoop.h"
#include "Base/LoopToken.h"
#include "Launch/Shepherd.h"

namespace qv::runner {
namespace {

// How long a stopping runner waits for a killed run's group to empty.
constexpr int EndGraceMilliseconds = 2000;

}  // namespace

void LinkLoop::StartRun(Link& link, const HostMessage& message) {
  LaunchSettings settings;
  settings.credentials = &link.runAs;
  StartProgram(link, message.unit, message.args, settings);
}

void LinkLoop::StartProgram(Link& link, std::uint32_t unit, const std::vector<std::string>& args,
                            const LaunchSettings& settings) {
  Launched command = LaunchCommand(shared_.groups, runs_.Spares(), args, link.UnitOf(unit), settings);
  if (command.pid < 0) {
    AppendOutputText(link, unit, CannotRunLine(args, command.error));
    AppendExit(link, unit, CannotRunExitCode(command.error));
    return;
  }
  Run& run = runs_.Add(epoll_, link.id, unit, std::move(command));
  run.program = args.front();
  link.runs.push_back(run.id);
  run.outputInterest.Want(link.pipesPaused ? 0u : EPOLLIN);
}

void LinkLoop::KillRun(Run& run) {
  if (run.InGroup()) {
    shared_.groups.KillGroupRun(run.groupKey);
  } else if (!run.reaped) {
    shared_.groups.Kill(run.pid);
  }
}

void LinkLoop::DetachRuns(Link& link) {
  std::vector<std::uint64_t> ids;
  ids.swap(link.runs);
  link.pipesPaused = false;
  for (std::uint64_t id : ids) {
    Run& run = *runs_.Find(id);
    run.linkId = 0;
    if (run.NothingLeft()) {
      RetireRun(run);
      continue;
    }
    // Whatever it still runs, the program's leftovers included, goes with
    // the link.
    KillRun(run);
    run.outputInterest.Close();
    run.output.Reset();
    run.phase = RunPhase::Orphaned;
  }
}

void LinkLoop::ReapLeftovers() {
  // The main thread's own programs and shepherds are its children, when it
  // serves links itself; a shepherd's status pipe says the rest once it
  // closes.
  int status = 0;
  pid_t pid;
  while ((pid = shared_.groups.Reap(-1, status)) > 0) {
    Run* run = runs_.FindByPid(pid);
    if (run == nullptr) {
      continue;
    }
    if (run->InGroup()) {
      GroupProgramReaped(*run, status);
      continue;
    }
    run->reaped = true;
    run->reapedStatus = status;
    runs_.ForgetPid(*run);
  }
}

void LinkLoop::OnRunExit(std::uint64_t runId) {
  Run* run = runs_.Find(runId);
  if (run == nullptr || run->NothingLeft()) {
    return;
  }
  if (run->InGroup()) {
    OnGroupRunEvent(*run);
    return;
  }
  for (;;) {
    ShepherdRecord record;
    const ssize_t got = ::read(run->exitWatch.Get(), &record, sizeof record);
    if (got == static_cast<ssize_t>(sizeof record)) {
      OnShepherdReport(*run, record);  // never retires: the pipe is still open
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    break;  // the shepherd is gone (a record is never split: it is that small)
  }
  ShepherdEnded(*run);
}

void LinkLoop::OnShepherdReport(Run& run, const ShepherdRecord& record) {
  switch (static_cast<ShepherdReport>(record.what)) {
    case ShepherdReport::ProgramEnded:
      ProgramEnded(run, ExitCodeOf(static_cast<int>(record.value)));
      return;
    case ShepherdReport::CannotStart: {
      const int error = static_cast<int>(record.value);
      Link* link = FindLink(run.linkId);
      if (link != nullptr && run.phase == RunPhase::Running) {
        AppendOutputText(*link, run.unit, CannotRunLine({run.program}, error));
      }
      ProgramEnded(run, CannotRunExitCode(error));
      return;
    }
  }
}

void LinkLoop::ProgramEnded(Run& run, std::uint32_t exitCode) {
  if (run.phase != RunPhase::Running) {
    return;  // orphaned: nobody to tell
  }
  run.exitCode = exitCode;
  run.phase = RunPhase::Exited;
  // Everything it wrote before exiting is in the pipe now.
  DrainRun(run, true);
}

void LinkLoop::OnGroupRunEvent(Run& run) {
  if (!run.reaped) {
    int status = 0;
    const pid_t reaped = shared_.groups.Reap(run.pid, status);
    if (reaped == run.pid) {
      GroupProgramReaped(run, status);
    } else if (reaped < 0 && errno == ECHILD) {
      // Another wait took it (it cannot, short of a bug): its pidfd would
      // stay readable, so take it as ended, as a shepherd's is then.
      GroupProgramReaped(run, 0);
    }
    return;
  }
  if (!CgroupRoot::StillPopulated(run.exitWatch.Get())) {
    GroupEmptied(run);
  }
}

void LinkLoop::GroupProgramReaped(Run& run, int status) {
  run.reaped = true;
  run.reapedStatus = status;
  runs_.ForgetPid(run);
  // From its pidfd to its group's events, or to nothing when the program
  // left nothing behind. Opened before the exit goes out, so that a run
  // whose leftovers still run never looks done.
  run.exitInterest.Close();
  run.exitWatch = CgroupRoot::WatchWhilePopulated(run.group);
  if (run.exitWatch.Valid()) {
    run.exitInterest.Init(epoll_, run.exitWatch.Get(), Token(RunSource::Exit, run.id));
    run.exitInterest.Want(EPOLLPRI);
  }
  if (run.phase == RunPhase::Orphaned) {
    if (run.NothingLeft()) {
      RetireRun(run);
    }
    return;
  }
  ProgramEnded(run, ExitCodeOf(status));
}

void LinkLoop::GroupEmptied(Run& run) {
  run.exitInterest.Close();
  run.exitWatch.Reset();
  if (run.phase == RunPhase::Lingering || run.phase == RunPhase::Orphaned) {
    RetireRun(run);
  }
  // Exited: retired once its output is through.
}

void LinkLoop::ReleaseGroup(Run& run) {
  if (run.groupKey == 0) {
    return;
  }
  const bool killed = shared_.groups.ForgetGroupRun(run.groupKey);
  run.groupKey = 0;
  // With nothing left, its events were last read empty: an exit path that
  // already read them once need not again.
  shared_.groups.Cgroups().GiveBack(std::move(run.group), run.NothingLeft(), killed);
}

void LinkLoop::ShepherdEnded(Run& run) {
  run.exitInterest.Close();
  run.exitWatch.Reset();
  if (!run.reaped) {
    // Its pipe closes as it exits: this wait is short.
    run.reapedStatus = shared_.groups.ReapBlocking(run.pid);
    run.reaped = true;
    runs_.ForgetPid(run);
  }
  switch (run.phase) {
    case RunPhase::Running:
      // Killed outright before it could report: the program went with it.
      ProgramEnded(run, ExitCodeOf(run.reapedStatus));
      return;
    case RunPhase::Exited:
      return;  // retired once its output is through
    case RunPhase::Lingering:
    case RunPhase::Orphaned:
      RetireRun(run);
      return;
  }
}

void LinkLoop::OnRunOutput(std::uint64_t runId) {
  Run* run = runs_.Find(runId);
  if (run != nullptr && run->output.Valid() && run->phase != RunPhase::Orphaned) {
    DrainRun(*run, false);
  }
}

// The one place a command's output is read and framed.
void LinkLoop::DrainRun(Run& run, bool untilDry) {
  Link* link = FindLink(run.linkId);
  if (link == nullptr) {
    return;
  }
  bool dry = false;
  while (run.output.Valid()) {
    const std::size_t pending = link->out.PendingBytes();
    if (pending >= LinkHighWater) {
      PausePipes(*link);
      break;
    }
    const ssize_t got = link->out.ReadOutput(run.output.Get(), run.unit, LinkHighWater - pending);
    if (got > 0) {
      if (!untilDry) {
        break;
      }
      FlushLink(*link);
      if (link->hungUp) {
        break;
      }
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      dry = true;
      break;
    }
    run.outputInterest.Close();  // end of output (or a pipe error, treated alike)
    run.output.Reset();
  }
  if (run.phase == RunPhase::Exited && (dry || !run.output.Valid())) {
    FinishRun(run);  // FinishRun flushes
    return;
  }
  FlushLink(*link);
}

void LinkLoop::FinishRun(Run& run) {
  Link* link = FindLink(run.linkId);
  if (link != nullptr) {
    AppendExit(*link, run.unit, run.exitCode);
  }
  // What it left behind may hold the pipe; its output ends with the exit.
  run.outputInterest.Close();
  run.output.Reset();
  if (link != nullptr) {
    FlushLink(*link);  // the exit first; retiring the run can wait
  }
  if (run.NothingLeft()) {
    RetireRun(run);
  } else {
    run.phase = RunPhase::Lingering;
  }
}

// The one place a run is forgotten.
void LinkLoop::RetireRun(Run& run) {
  ReleaseGroup(run);
  if (Link* link = FindLink(run.linkId)) {
    link->runs.erase(std::remove(link->runs.begin(), link->runs.end(), run.id), link->runs.end());
  }
  runs_.Forget(run);
}

void LinkLoop::PausePipes(Link& link) {
  if (link.pipesPaused) {
    return;
  }
  link.pipesPaused = true;
  for (std::uint64_t id : link.runs) {
    runs_.Find(id)->outputInterest.Want(0);
  }
}

void LinkLoop::ResumePipes(Link& link) {
  if (!link.pipesPaused || link.out.PendingBytes() >= LinkLowWater) {
    return;
  }
  link.pipesPaused = false;
  for (std::uint64_t id : link.runs) {
    Run& run = *runs_.Find(id);
    run.outputInterest.Want(EPOLLIN);
    if (run.phase == RunPhase::Exited) {
      resumed_.push_back(id);  // its pipe may never signal again
    }
  }
}

void LinkLoop::DrainResumed() {
  while (!resumed_.empty()) {
    const std::uint64_t id = resumed_.back();
    resumed_.pop_back();
    Run* run = runs_.Find(id);
    if (run != nullptr && run->phase == RunPhase::Exited) {
      DrainRun(*run, true);
    }
  }
}

void LinkLoop::EndAllRuns() {
  // End every run still held and wait for each program or shepherd, and
  // each group to empty, so that nothing a run started outlives the runner.
  const std::vector<std::uint64_t> ids = runs_.Ids();
  for (std::uint64_t id : ids) {
    KillRun(*runs_.Find(id));
  }
  for (std::uint64_t id : ids) {
    Run& run = *runs_.Find(id);
    if (!run.reaped) {
      shared_.groups.ReapBlocking(run.pid);
      run.reaped = true;
    }
    if (run.InGroup()) {
      CgroupRoot::AwaitEmpty(run.group.path, EndGraceMilliseconds);
    }
    RetireRun(run);
  }
  links_.clear();
}

void LinkLoop::AppendOutputText(Link& link, std::uint32_t unit, const std::string& text) {
  std::uint8_t message[MaxMessageBytes];
  std::size_t offset = 0;
  do {
    const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(text.size() - offset, MaxOutputText));
    ComposeOutputHeader(message, unit, piece);
    std::copy_n(text.data() + offset, piece, message + OffsetOutputText);
    link.out.Append(message, OutputMessageMinBytes + piece, false);
    offset += piece;
  } while (offset < text.size());
}

void LinkLoop::AppendExit(Link& link, std::uint32_t unit, std::uint32_t exitCode) {
  std::uint8_t message[ExitMessageBytes];
  ComposeExit(message, unit, exitCode);
  link.out.Append(message, sizeof message, false);
}

}  // namespace qv::runner
