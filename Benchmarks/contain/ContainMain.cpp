// qv-bench-contain: what holding a run together costs, per run of /bin/true.
//
//   contain.base       the runner's spawn without containment: posix_spawn in
//                      a group of its own, signals at their defaults, output
//                      into a pipe read to its end, waitpid
//   contain.subreaper  the runner's own shepherd launcher: a shepherd that
//                      starts the program, reports its status and ends;
//                      output and status pipes read to their ends, the
//                      shepherd reaped
//   contain.cgroup     the runner's own group launcher: the program started
//                      in a cgroup v2 group of its own kept from an earlier
//                      run, output read to its end, reaped, the group found
//                      empty and kept again (skipped where none can be made)
//   contain.pool       the pool's own part of contain.cgroup: a kept group
//                      taken and given back with nothing run in it, the
//                      looks that keep a tenant's traces from the next run
//                      included (skipped with contain.cgroup)
//
// The three alternate iteration by iteration, so that the machine's load
// touches each alike; the differences of the medians are the cost.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Containment/Containment.h"
#include "Containment/ProcessGroups.h"
#include "Launch/Launcher.h"
#include "Launch/Shepherd.h"
#include "common/Clock.h"
#include "common/Options.h"
#include "common/Process.h"
#include "common/Report.h"

namespace {

constexpr const char* Usage = "qv-bench-contain true [--iterations N] [--warmup N]";

using qvbench::Die;

void Drain(int fd) {
  char sink[256];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
}

// As the runner's loop does it without groups: the shepherd made ahead for
// this run, the next run's made while this one's program starts.
double ShepherdRun(qv::runner::Launcher& shepherds, qv::runner::ProcessGroups& groups) {
  static const std::vector<std::string> args = {"/bin/true"};
  const double start = qvbench::Now();
  qv::runner::Launched command;
  if (shepherds.Start(args, qv::runner::UnitKey{}, {}, command) < 0) {
    Die("cannot start a shepherd");
  }
  // Blocking reads, as the runner's loop sees them end.
  ::fcntl(command.output.Get(), F_SETFL, 0);
  ::fcntl(command.exitWatch.Get(), F_SETFL, 0);
  Drain(command.output.Get());
  qv::runner::ShepherdRecord record;
  bool ended = false;
  while (::read(command.exitWatch.Get(), &record, sizeof record) == static_cast<ssize_t>(sizeof record)) {
    ended = record.what == static_cast<std::uint32_t>(qv::runner::ShepherdReport::ProgramEnded) &&
            WIFEXITED(static_cast<int>(record.value)) && WEXITSTATUS(static_cast<int>(record.value)) == 0;
  }
  (void)groups.ReapBlocking(command.pid);
  if (!ended) {
    Die("/bin/true under its shepherd did not exit with 0");
  }
  return qvbench::Now() - start;
}

// As the runner's loop does it with groups: a kept group taken, the program
// started in it, reaped, the group found empty and given back.
double GroupRun(qv::runner::Launcher& inGroups, qv::runner::ProcessGroups& groups) {
  static const std::vector<std::string> args = {"/bin/true"};
  const double start = qvbench::Now();
  qv::runner::Launched command;
  if (inGroups.Start(args, qv::runner::UnitKey{}, {}, command) < 0) {
    Die("cannot start /bin/true in a group");
  }
  if (command.groupKey == 0) {
    Die("cannot make a run group");  // it went to a shepherd instead
  }
  ::fcntl(command.output.Get(), F_SETFL, 0);
  Drain(command.output.Get());
  int status = 0;
  ::waitpid(command.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("/bin/true in its group did not exit with 0");
  }
  // The kernel may report the group populated a moment past the reaping
  // (rarely); the runner then lets the run linger until the group's events
  // say it is empty, as this waits.
  if (qv::runner::AwaitGroupEmpty(command.group.path, 1000) != 0) {
    Die("/bin/true left its group populated");
  }
  const bool killed = groups.ForgetGroupRun(command.groupKey);
  groups.Cgroups().GiveBack(std::move(command.group), true, killed);
  return qvbench::Now() - start;
}

// The pool's looks alone: a kept group handed out and taken back, as its
// run's exit path gives it back (read empty already).
double PoolRoundTrip(qv::runner::CgroupRoot& cgroups) {
  const double start = qvbench::Now();
  qv::runner::RunGroup group = cgroups.TakeRunGroup();
  if (!group.Valid()) {
    Die("cannot make a run group");
  }
  cgroups.GiveBack(std::move(group), true);
  return qvbench::Now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  // The runner's spares come from a factory that re-executes this binary.
  qv::runner::ServeLaunchHelperIfAsked(argc, argv);
  return qvbench::RunGuarded([&] {
    qvbench::Options options(argc, argv, Usage);
    const std::uint64_t iterations = options.Number("iterations", 1000);
    const std::uint64_t warmup = options.Number("warmup", 20);
    options.Finish();
    if (options.Command() != "true") {
      Die(Usage);
    }
    ::signal(SIGPIPE, SIG_IGN);
    // One registry with groups, one without, and the launcher each picks.
    qv::runner::ProcessGroups withGroups;
    qv::runner::ProcessGroups withShepherds;
    const int opened = withGroups.Configure(qv::runner::ContainmentMode::Cgroup, 0, false);  // says why it cannot
    const bool haveGroups = opened == 0 && withGroups.RunsInGroups();
    qv::runner::Launcher inGroups(withGroups);
    qv::runner::Launcher shepherds(withShepherds);
    std::vector<double> base;
    std::vector<double> subreaper;
    std::vector<double> cgroup;
    std::vector<double> pool;
    for (std::uint64_t i = 0; i < warmup + iterations; ++i) {
      const double b = qvbench::TimeTrueWithRunnerSetup();
      const double s = ShepherdRun(shepherds, withShepherds);
      const double c = haveGroups ? GroupRun(inGroups, withGroups) : 0;
      const double p = haveGroups ? PoolRoundTrip(withGroups.Cgroups()) : 0;
      if (i >= warmup) {
        base.push_back(b);
        subreaper.push_back(s);
        cgroup.push_back(c);
        pool.push_back(p);
      }
    }
    qvbench::PrintLatency("contain.base", base);
    qvbench::PrintLatency("contain.subreaper", subreaper);
    if (haveGroups) {
      qvbench::PrintLatency("contain.cgroup", cgroup);
      qvbench::PrintLatency("contain.pool", pool);
    } else {
      const std::string why = std::string("no cgroup v2 group can be made here: ") + std::strerror(-opened);
      qvbench::PrintSkipped("contain.cgroup", why);
      qvbench::PrintSkipped("contain.pool", why);
    }
    return 0;
  });
}
