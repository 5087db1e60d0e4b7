// What a run's exit watch says, turned into events of its life (RunLife.h):
// a shepherd's reports and its end, a group's program reaped through its
// pidfd and the group emptied; and the reaps SIGCHLD asks for.
#include <unistd.h>

#include <cerrno>

#include "Launch/Shepherd.h"
#include "Runs/RunSet.h"

namespace qv::runner {

void RunSet::ReapLeftovers() {
  // The main thread's own programs and shepherds are its children, when it
  // serves links itself; a shepherd's status pipe says the rest once it
  // closes.
  int status = 0;
  pid_t pid;
  while ((pid = groups_.Reap(-1, status)) > 0) {
    Run* run = table_.FindByPid(pid);
    if (run == nullptr) {
      continue;
    }
    if (run->InGroup()) {
      GroupProgramReaped(*run, status);
      continue;
    }
    run->reaped = true;
    run->reapedStatus = status;
    table_.ForgetPid(*run);
  }
}

void RunSet::OnExit(std::uint64_t id) {
  Run* run = table_.Find(id);
  if (run == nullptr || !run->exitWatch.Valid()) {
    return;
  }
  if (run->InGroup()) {
    OnGroupExit(*run);
  } else {
    OnShepherdExit(*run);
  }
}

void RunSet::OnShepherdExit(Run& run) {
  for (;;) {
    ShepherdRecord record;
    const ssize_t got = ::read(run.exitWatch.Get(), &record, sizeof record);
    if (got == static_cast<ssize_t>(sizeof record)) {
      // Never the run's last step: its shepherd's pipe is still open.
      switch (static_cast<ShepherdReport>(record.what)) {
        case ShepherdReport::ProgramEnded:
          Move(run, RunEvent::ProgramEnded, static_cast<int>(record.value));
          break;
        case ShepherdReport::CannotStart:
          Move(run, RunEvent::StartFailed, static_cast<int>(record.value));
          break;
      }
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
  ShepherdEnded(run);
}

void RunSet::ShepherdEnded(Run& run) {
  run.exitInterest.Close();
  run.exitWatch.Reset();
  if (!run.reaped) {
    // Its pipe closes as it exits: this wait is short.
    run.reapedStatus = groups_.ReapBlocking(run.pid);
    run.reaped = true;
    table_.ForgetPid(run);
  }
  // Killed outright before it could report, the program went with it.
  Move(run, RunEvent::NothingLeft, run.reapedStatus);
}

void RunSet::OnGroupExit(Run& run) {
  if (!run.reaped) {
    int status = 0;
    const pid_t reaped = groups_.Reap(run.pid, status);
    if (reaped == run.pid) {
      GroupProgramReaped(run, status);
    } else if (reaped < 0 && errno == ECHILD) {
      // Another wait took it (it cannot, short of a bug): its pidfd would
      // stay readable, so take it as ended, as a shepherd's is then.
      GroupProgramReaped(run, 0);
    }
    return;
  }
  if (!StillPopulated(run.exitWatch.Get())) {
    run.exitInterest.Close();
    run.exitWatch.Reset();
    Move(run, RunEvent::NothingLeft);
  }
}

void RunSet::GroupProgramReaped(Run& run, int status) {
  run.reaped = true;
  run.reapedStatus = status;
  table_.ForgetPid(run);
  // From its pidfd to its group's events, or to nothing when the program
  // left nothing behind. Opened before the exit goes out, so that a run
  // whose leftovers still run never looks done.
  run.exitInterest.Close();
  run.exitWatch = WatchWhilePopulated(run.group);
  if (!run.exitWatch.Valid()) {
    Move(run, RunEvent::NothingLeft, status);
    return;
  }
  run.exitInterest.Init(epoll_, run.exitWatch.Get(), Token(RunSource::Exit, run.id));
  run.exitInterest.Want(EPOLLPRI);
  Move(run, RunEvent::ProgramEnded, status);
}

}  // namespace qv::runner
