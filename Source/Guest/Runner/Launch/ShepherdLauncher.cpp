#include "Launch/ShepherdLauncher.h"

#include <fcntl.h>
#include <unistd.h>  // environ (a GNU extension there)

#include <cerrno>
#include <cstring>
#include <string>

#include "Base/Diagnostics.h"
#include "Launch/OutputPipe.h"
#include "Launch/ProgramArgs.h"
#include "Launch/Shepherd.h"
#include "Launch/StartSeam.h"

namespace qv::runner {
namespace {

// A shepherd forked for this run alone, which starts the program as the
// settings say: its pid, or -errno.
pid_t ForkShepherd(const std::vector<char*>& candidates, const std::vector<char*>& argv, int output, int status,
                   const LaunchSettings& settings) {
  // Everything the shepherd uses is made here: after the fork it may not
  // allocate.
  const std::vector<char*> environment =
      settings.environment != nullptr ? Pointers(*settings.environment) : std::vector<char*>{};
  ShepherdPlan plan;
  plan.candidates = candidates.data();
  plan.argv = argv.data();
  plan.envp = settings.environment != nullptr ? environment.data() : environ;
  plan.input = settings.input;
  plan.cwd = settings.cwd;
  plan.credentials =
      settings.credentials != nullptr && settings.credentials->change ? settings.credentials : nullptr;
  plan.output = output;
  plan.status = status;
  plan.runner = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    RunShepherd(plan);
  }
  return pid >= 0 ? pid : -errno;
}

}  // namespace

pid_t ShepherdLauncher::StartShepherd(const std::vector<std::string>& args, const LaunchSettings& settings,
                                      int output, int status) {
  const std::vector<std::string> candidates = SearchCandidates(args[0]);
  if (settings.Plain()) {
    SpareRequest request;
    request.candidates = &candidates;
    request.args = &args;
    request.output = output;
    request.status = status;
    const pid_t pid = spares_.Hand(request);
    if (pid >= 0) {
      return pid;
    }
    // None waits, or the run does not fit a request: forked for it.
  }
  return ForkShepherd(Pointers(candidates), Pointers(args), output, status, settings);
}

int ShepherdLauncher::Start(const std::vector<std::string>& args, UnitKey unit, const LaunchSettings& settings,
                            Launched& launched) {
  const std::uint64_t ticket = groups_.ExpectShepherd(unit);
  UniqueFd outputRead;
  UniqueFd outputWrite;
  UniqueFd statusRead;
  UniqueFd statusWrite;
  int result = args.empty() ? -ENOENT : OpenOutputPipe(outputRead, outputWrite);
  if (result == 0) {
    result = OpenPipe(statusRead, statusWrite);
  }
  const pid_t pid = result == 0 ? StartShepherd(args, settings, outputWrite.Get(), statusWrite.Get()) : result;
  if (pid < 0) {
    groups_.ForgetExpected(ticket);
    return pid;
  }
  // Only the shepherd and the program keep write ends, so each pipe ends
  // when its last holder does.
  outputWrite.Reset();
  statusWrite.Reset();
  ::fcntl(statusRead.Get(), F_SETFL, O_NONBLOCK);
  // The next runs' spare, made while this one's program starts. Without
  // one, they have shepherds forked for them.
  const int spare = spares_.Ensure();
  if (spare < 0) {
    DiagnoseRunner(std::string("cannot start a spare shepherd (") + std::strerror(-spare) +
                   "); runs get shepherds forked for them");
  }
  AtStartSeam();
  // Only this thread reaps it, so it cannot be reaped before it is known.
  groups_.ShepherdStarted(ticket, pid);
  launched.pid = pid;
  launched.output = std::move(outputRead);
  launched.exitWatch = std::move(statusRead);
  return 0;
}

}  // namespace qv::runner
