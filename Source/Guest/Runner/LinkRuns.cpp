// A link's runs: started, their output read and framed, their end reported,
// killed when their link goes, and retired in one place.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "CommandSpawn.h"
#include "GuestMessage.h"
#include "LinkLoop.h"

namespace qv::runner {

void LinkLoop::StartRun(Link& link, const HostMessage& message) {
  Launched command = LaunchCommand(shared_.groups, message.args, message.unit);
  if (command.pid < 0) {
    // Out of descriptors is the runner's state, not the program's: say so,
    // and report "cannot run" (126), never "not found".
    if (command.error == EMFILE || command.error == ENFILE) {
      AppendOutputText(link, message.unit,
                       "cannot run '" + (message.args.empty() ? std::string() : message.args[0]) +
                           "': the guest runner is out of file descriptors (" + std::strerror(command.error) +
                           "); try again later\n");
      AppendExit(link, message.unit, ExitCannotExecute);
      return;
    }
    AppendOutputText(link, message.unit, CannotRunLine(message.args, command.error));
    AppendExit(link, message.unit, CannotRunExitCode(command.error));
    return;
  }
  Run& run = runs_.Add(epoll_, link.id, message.unit, std::move(command));
  link.runs.push_back(run.id);
  run.outputInterest.Want(link.pipesPaused ? 0u : EPOLLIN);
}

void LinkLoop::KillRun(Run& run) {
  if (run.phase != RunPhase::Exited) {
    ::kill(-run.pid, SIGKILL);
  }
}

void LinkLoop::DetachRuns(Link& link) {
  std::vector<std::uint64_t> ids;
  ids.swap(link.runs);
  link.pipesPaused = false;
  for (std::uint64_t id : ids) {
    Run& run = *runs_.Find(id);
    run.linkId = 0;
    if (run.phase == RunPhase::Exited) {
      RetireRun(run);
      continue;
    }
    KillRun(run);
    run.outputInterest.Close();
    run.output.Reset();
    run.phase = RunPhase::Orphaned;
  }
}

void LinkLoop::ReapLeftovers() {
  // What commands leave behind comes to the main thread, which runs
  // commands itself only without workers; those it reaps here may be its
  // own runs as well.
  int status = 0;
  pid_t pid;
  while ((pid = shared_.groups.Reap(-1, status)) > 0) {
    if (Run* run = runs_.FindByPid(pid)) {
      MarkExited(*run, status);
    }
  }
}

void LinkLoop::OnRunExit(std::uint64_t runId) {
  Run* run = runs_.Find(runId);
  // Reaped already when the main loop's wait for leftovers came first in
  // this batch of events; its number may belong to another child by now.
  if (run == nullptr || run->phase == RunPhase::Exited) {
    return;
  }
  int status = 0;
  const pid_t reaped = shared_.groups.Reap(run->pid, status);
  if (reaped > 0) {
    MarkExited(*run, status);
  } else if (reaped < 0) {
    // Not ours to wait for any more; no thread reaps another's children, so
    // this is a bug, but a readable pidfd must not spin the loop.
    Diagnose("qv-guest-runner: run %llu: %s\n", run->id, std::string("waitpid: ") + std::strerror(errno));
    MarkExited(*run, SIGKILL);
  }
}

void LinkLoop::MarkExited(Run& run, int status) {
  runs_.ForgetPid(run);
  run.exitInterest.Close();
  run.exitWatch.Reset();
  run.exitCode = ExitCodeOf(status);
  if (run.phase == RunPhase::Orphaned) {
    RetireRun(run);
    return;
  }
  run.phase = RunPhase::Exited;
  // Everything it wrote before exiting is in the pipe now.
  DrainRun(run, true);
}

void LinkLoop::OnRunOutput(std::uint64_t runId) {
  Run* run = runs_.Find(runId);
  if (run != nullptr && run->phase != RunPhase::Orphaned) {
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
  if (link == nullptr) {
    RetireRun(run);
    return;
  }
  AppendExit(*link, run.unit, run.exitCode);
  RetireRun(run);
  FlushLink(*link);
}

// The one place a run is forgotten.
void LinkLoop::RetireRun(Run& run) {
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
  // Kill every command still running and wait for each, so that none
  // outlives the runner.
  const std::vector<std::uint64_t> ids = runs_.Ids();
  for (std::uint64_t id : ids) {
    KillRun(*runs_.Find(id));
  }
  for (std::uint64_t id : ids) {
    Run& run = *runs_.Find(id);
    if (run.phase != RunPhase::Exited) {
      shared_.groups.ReapBlocking(run.pid);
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
