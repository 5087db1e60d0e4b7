// Nothing a run starts outlives its end: every way a process can leave its
// process group or session, against every way a run is ended, under each
// containment this machine supports. Processes are found as a user would
// with ps, by a marker unique to the case in their command line.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RunnerHarness.h"

namespace {

// Where a process is sent to get out of its run's reach, as a shell snippet
// that ends with the program itself still running (`exec sleep`), or, for
// the last, having ended. $1 is the marker: `sleep $1` sleeps two hours.
struct WayOut {
  const char* name;
  const char* script;
  bool programEnds;  // the program exits at once, leaving its child
};

const WayOut WaysOut[] = {
    {"Setsid", "setsid sleep $1 & exec sleep $1", false},
    {"NewProcessGroup", "perl -e 'setpgrp(0, 0); exec \"sleep\", $ARGV[0]' $1 & exec sleep $1", false},
    {"Daemon", "(setsid sh -c 'sleep $0 &' $1 &); exec sleep $1", false},
    {"SetsidForkNohup", "setsid -f nohup sleep $1; exec sleep $1", false},
    {"IgnoresTermHupInt", "(trap '' TERM HUP INT; exec sleep $1) & exec sleep $1", false},
    {"ClosesItsOutput", "(exec >&- 2>&- <&-; exec sleep $1) & exec sleep $1", false},
    {"ChildOfEndedRun", "sleep $1 & exit 0", true},
};

enum class RunEnd { KillUnit, HostGone, RunnerTerm, RunnerKill };
const RunEnd RunEnds[] = {RunEnd::KillUnit, RunEnd::HostGone, RunEnd::RunnerTerm, RunEnd::RunnerKill};

const char* const Mechanisms[] = {"cgroup", "subreaper"};

const char* NameOf(RunEnd end) {
  switch (end) {
    case RunEnd::KillUnit:
      return "KillUnit";
    case RunEnd::HostGone:
      return "HostGone";
    case RunEnd::RunnerTerm:
      return "RunnerTerm";
    case RunEnd::RunnerKill:
      return "RunnerKill";
  }
  return "?";
}

// Short names in test listings, not the bytes of each parameter.
void PrintTo(const WayOut& way, std::ostream* out) { *out << way.name; }
void PrintTo(RunEnd end, std::ostream* out) { *out << NameOf(end); }

// Two loops, so that kills and the runs they end cross threads.
constexpr int Loops = 2;
constexpr std::uint32_t EscapeUnit = 1;
constexpr std::uint32_t SameLinkBystanderUnit = 3;
constexpr std::uint32_t OtherLinkBystanderUnit = 2;
constexpr std::uint32_t ExitKilled = 128 + SIGKILL;

// A marker no other case or earlier run shares: sleep's argument, so that
// it shows in the command line.
std::string NewMarker() {
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  std::ostringstream marker;
  marker << "7201." << ::getpid() << counter.fetch_add(1) << (seed() % 1000000);
  return marker.str();
}

// Live processes (zombies have no command line) with marker in an argument.
std::vector<pid_t> ProcessesWith(const std::string& marker) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return found;
  }
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0) {
      continue;
    }
    std::ifstream cmdline(std::string("/proc/") + entry->d_name + "/cmdline");
    std::string arg;
    while (std::getline(cmdline, arg, '\0')) {
      if (arg.find(marker) != std::string::npos) {
        found.push_back(pid);
        break;
      }
    }
  }
  ::closedir(proc);
  return found;
}

bool WaitCount(const std::string& marker, std::size_t atLeast) {
  return WaitUntil([&] { return ProcessesWith(marker).size() >= atLeast; });
}

bool WaitNone(const std::string& marker) {
  return WaitUntil([&] { return ProcessesWith(marker).empty(); });
}

// A failed case must not leave two-hour sleepers behind.
struct SweepOnExit {
  std::vector<std::string> markers;
  ~SweepOnExit() {
    for (const std::string& marker : markers) {
      for (pid_t pid : ProcessesWith(marker)) {
        ::kill(pid, SIGKILL);
      }
    }
  }
};

std::vector<std::string> Shell(const char* script, const std::string& marker) {
  return {"sh", "-c", script, "sh", marker};
}

std::vector<std::string> Sleeper(const std::string& marker) { return {"sleep", marker}; }

// The cgroup v2 mount and this process's group in it, or "" without one.
std::string OwnCgroupDir() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  std::string mount;
  while (mount.empty() && std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field, type;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> field && field != "-") {
    }
    fields >> type;
    if (type == "cgroup2") {
      mount = point;
    }
  }
  std::ifstream groups("/proc/self/cgroup");
  while (!mount.empty() && std::getline(groups, line)) {
    if (line.rfind("0::", 0) == 0) {
      const std::string own = line.substr(3);
      return own == "/" ? mount : mount + own;
    }
  }
  return {};
}

// The cgroup v2 group named in a /proc/PID/cgroup text, "" without one.
std::string UnifiedGroup(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("0::", 0) == 0) {
      return line.substr(3);
    }
  }
  return {};
}

struct RunGroups {
  int all = -1;  // -1: the runner has no group at all
  int populated = 0;
};

// The run groups under a runner's group, and how many hold a process.
RunGroups RunGroupsOf(pid_t runner) {
  RunGroups groups;
  const std::string dir = OwnCgroupDir() + "/qv-runner." + std::to_string(runner);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    return groups;
  }
  groups.all = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.rfind("run.", 0) != 0) {
      continue;
    }
    ++groups.all;
    std::string procsPath = dir;
    procsPath += '/';
    procsPath += name;
    procsPath += "/cgroup.procs";
    std::ifstream procs(procsPath);
    std::string first;
    groups.populated += (procs >> first) ? 1 : 0;
  }
  ::closedir(listing);
  return groups;
}

// Why this runner cannot use `mechanism` here, or "" when it can: the
// runner says so and stops at once when asked for what it cannot have.
std::string Unsupported(const std::string& mechanism) {
  TempDir dir;
  const std::string socket = dir.Path() + "/probe.sock";
  RunnerProcess probe(QV_GUEST_RUNNER, {"--listen", socket, "--containment", mechanism});
  int status = 0;
  const bool ready = WaitUntil([&] { return ::access(socket.c_str(), F_OK) == 0; }, std::chrono::seconds(10));
  if (ready) {
    probe.Stop();
    return {};
  }
  if (probe.WaitExit(status)) {
    return probe.StandardError();
  }
  return "the runner neither served nor stopped";
}

// A runner of its own running one sleeper, to show that the cases' ends
// reach nothing beyond their own runner.
class OtherRunner {
 public:
  OtherRunner() : runner_(QV_GUEST_RUNNER), client_(FrameClient::Connect(runner_.SocketPath())) {
    EXPECT_EQ(client_.Attach(), 0u);
    client_.SendFrame(RunMessage(1, Sleeper(marker_)));
    EXPECT_TRUE(WaitCount(marker_, 1));
  }
  const std::string& Marker() const { return marker_; }

 private:
  std::string marker_ = NewMarker();
  SweepOnExit sweep_{{marker_}};
  ListeningRunner runner_;
  FrameClient client_;
};

using Case = std::tuple<const char*, WayOut, RunEnd>;

class Containment : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    for (const char* mechanism : Mechanisms) {
      unsupported_.push_back(Unsupported(mechanism));
    }
    other_ = std::make_unique<OtherRunner>();
  }
  static void TearDownTestSuite() { other_.reset(); }

  static std::vector<std::string> unsupported_;
  static std::unique_ptr<OtherRunner> other_;
};

std::vector<std::string> Containment::unsupported_;
std::unique_ptr<OtherRunner> Containment::other_;

// Ends the escaping run the way the case says.
void EndRun(RunEnd end, const WayOut& way, FrameClient& host, ListeningRunner& runner) {
  switch (end) {
    case RunEnd::KillUnit:
      host.SendFrame(KillMessage(EscapeUnit));
      if (!way.programEnds) {
        const RunResult result = host.CollectRun();
        EXPECT_EQ(result.exitCode, ExitKilled) << "the program itself is reported killed";
      }
      return;
    case RunEnd::HostGone:
      host.Close();
      return;
    case RunEnd::RunnerTerm: {
      const int status = runner.Process().Stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      return;
    }
    case RunEnd::RunnerKill: {
      ASSERT_EQ(::kill(runner.Process().Pid(), SIGKILL), 0);
      int status = 0;
      EXPECT_TRUE(runner.Process().WaitExit(status));
      return;
    }
  }
}

// A cgroup runner's groups once the run has ended that way.
void ExpectRunGroupsAfter(RunEnd end, pid_t pid) {
  if (end == RunEnd::KillUnit || end == RunEnd::HostGone) {
    // Only the bystanders' groups hold processes, and the ended run's
    // group is empty: what is left beside them is kept for later runs.
    const int expected = end == RunEnd::KillUnit ? 2 : 1;
    EXPECT_TRUE(WaitUntil([&] {
      const RunGroups groups = RunGroupsOf(pid);
      return groups.populated == expected && groups.all <= expected + Loops;
    })) << RunGroupsOf(pid).populated << " populated of " << RunGroupsOf(pid).all;
  } else if (end == RunEnd::RunnerTerm) {
    EXPECT_EQ(RunGroupsOf(pid).all, -1) << "the runner's group outlived it";
  } else {
    // Killed outright: its keeper removes the groups once they are empty.
    EXPECT_TRUE(WaitUntil([&] { return RunGroupsOf(pid).all == -1; })) << "the runner's group outlived its keeper";
  }
}

TEST_P(Containment, NothingOfTheRunIsLeftAndBystandersRunOn) {
  const auto& [mechanism, way, end] = GetParam();
  for (std::size_t i = 0; i < std::size(Mechanisms); ++i) {
    if (std::string(Mechanisms[i]) == mechanism && !unsupported_[i].empty()) {
      GTEST_SKIP() << "no " << mechanism << " containment on this machine: " << unsupported_[i];
    }
  }
  ListeningRunner runner(QV_GUEST_RUNNER,
                         std::vector<std::string>{"--containment", mechanism, "--threads", std::to_string(Loops)});
  FrameClient host = FrameClient::Connect(runner.SocketPath());
  FrameClient otherHost = FrameClient::Connect(runner.SocketPath());
  ASSERT_EQ(host.Attach(), 0u);
  ASSERT_EQ(otherHost.Attach(), 0u);

  const std::string marker = NewMarker();
  const std::string sameLink = NewMarker();
  const std::string otherLink = NewMarker();
  const SweepOnExit sweep{{marker, sameLink, otherLink}};
  host.SendFrame(RunMessage(SameLinkBystanderUnit, Sleeper(sameLink)));
  otherHost.SendFrame(RunMessage(OtherLinkBystanderUnit, Sleeper(otherLink)));
  host.SendFrame(RunMessage(EscapeUnit, Shell(way.script, marker)));
  // The escaped process and, unless it has ended, the program itself.
  ASSERT_TRUE(WaitCount(marker, way.programEnds ? 1 : 2)) << "the way out never ran";
  ASSERT_TRUE(WaitCount(sameLink, 1) && WaitCount(otherLink, 1));
  if (way.programEnds) {
    const RunResult result = host.CollectRun();
    EXPECT_EQ(result.exitCode, 0u) << result.output;
  }

  EndRun(end, way, host, runner);
  if (HasFatalFailure()) {
    return;
  }

  EXPECT_TRUE(WaitNone(marker)) << ProcessesWith(marker).size() << " processes of the run are left";
  EXPECT_FALSE(ProcessesWith(other_->Marker()).empty()) << "another runner's run was ended";
  const bool runnerStayed = end == RunEnd::KillUnit || end == RunEnd::HostGone;
  if (runnerStayed) {
    EXPECT_FALSE(ProcessesWith(otherLink).empty()) << "another link's run was ended";
    if (end == RunEnd::KillUnit) {
      EXPECT_FALSE(ProcessesWith(sameLink).empty()) << "another unit's run on the same link was ended";
    }
  } else {
    EXPECT_TRUE(WaitNone(otherLink)) << "the runner's other runs outlived it";
  }
  if (end != RunEnd::KillUnit) {
    EXPECT_TRUE(WaitNone(sameLink)) << "a run of the gone link outlived it";
  }
  if (std::string(mechanism) == "cgroup") {
    ExpectRunGroupsAfter(end, runner.Process().Pid());
  }
}

// Groups are kept for later runs once empty. A run that ended on its own
// but left a child keeps its group, so no later run starts among that
// child, and the later run's kill cannot reach it, nor a kill of the first
// unit the later runs.
TEST(ContainmentGroups, KeptGroupsNeverHoldAnotherRunsLeftovers) {
  const std::string why = Unsupported("cgroup");
  if (!why.empty()) {
    GTEST_SKIP() << "no cgroup containment on this machine: " << why;
  }
  ListeningRunner runner(QV_GUEST_RUNNER, std::vector<std::string>{"--containment", "cgroup", "--threads", "1"});
  FrameClient host = FrameClient::Connect(runner.SocketPath());
  ASSERT_EQ(host.Attach(), 0u);
  const std::string left = NewMarker();
  const std::string later = NewMarker();
  const SweepOnExit sweep{{left, later}};
  constexpr std::uint32_t LeavingUnit = 1;
  constexpr std::uint32_t LaterUnit = 2;
  constexpr int ShortRuns = 5;
  host.SendFrame(RunMessage(LeavingUnit, Shell("sleep $1 & exit 0", left)));
  ASSERT_EQ(host.CollectRun().exitCode, 0u);
  ASSERT_TRUE(WaitCount(left, 1));
  for (int i = 0; i < ShortRuns; ++i) {  // each takes a kept group and gives it back
    host.SendFrame(RunMessage(LaterUnit, {"true"}));
    ASSERT_EQ(host.CollectRun().exitCode, 0u);
  }
  host.SendFrame(RunMessage(LaterUnit, Sleeper(later)));
  ASSERT_TRUE(WaitCount(later, 1));
  host.SendFrame(KillMessage(LaterUnit));
  EXPECT_EQ(host.CollectRun().exitCode, ExitKilled);
  EXPECT_TRUE(WaitNone(later));
  EXPECT_EQ(ProcessesWith(left).size(), 1u) << "a later unit's kill reached what an earlier run left";
  host.SendFrame(KillMessage(LeavingUnit));
  EXPECT_TRUE(WaitNone(left)) << "what the run left outlived its unit's kill";
  const RunGroups groups = RunGroupsOf(runner.Process().Pid());
  EXPECT_LE(groups.all, 2) << "groups are kept, not made anew, for back-to-back runs";
}

// The group of a run whose end went through cgroup.kill is never handed to
// a later run: some kernels (Debian 12's 6.1.176 among them) SIGKILL every
// child cloned into a group that cgroup.kill was ever written to, so every
// later run in it would end 137 at once. Both ways a kill ends a run.
TEST(ContainmentGroups, AKilledRunsGroupServesNoLaterRun) {
  const std::string why = Unsupported("cgroup");
  if (!why.empty()) {
    GTEST_SKIP() << "no cgroup containment on this machine: " << why;
  }
  enum class Kill { UnitKill, HostGone };
  for (const Kill kill : {Kill::UnitKill, Kill::HostGone}) {
    SCOPED_TRACE(kill == Kill::UnitKill ? "a kill of the run's unit" : "its host gone");
    ListeningRunner runner(QV_GUEST_RUNNER, std::vector<std::string>{"--containment", "cgroup", "--threads", "1"});
    auto host = std::make_unique<FrameClient>(FrameClient::Connect(runner.SocketPath()));
    ASSERT_EQ(host->Attach(), 0u);
    constexpr std::uint32_t KilledUnit = 1;
    constexpr std::uint32_t LaterUnit = 2;
    constexpr int LaterRuns = 3;
    host->SendFrame(RunMessage(LaterUnit, {"true"}));  // a kept group, as the killed run then takes
    ASSERT_EQ(host->CollectRun().exitCode, 0u);
    const std::string marker = NewMarker();
    const SweepOnExit sweep{{marker}};
    host->SendFrame(RunMessage(KilledUnit, Sleeper(marker)));
    ASSERT_TRUE(WaitCount(marker, 1));
    std::ifstream killedGroups("/proc/" + std::to_string(ProcessesWith(marker).front()) + "/cgroup");
    const std::string killedGroup =
        UnifiedGroup(std::string(std::istreambuf_iterator<char>(killedGroups), std::istreambuf_iterator<char>()));
    ASSERT_NE(killedGroup.find("/run."), std::string::npos) << killedGroup;
    if (kill == Kill::UnitKill) {
      host->SendFrame(KillMessage(KilledUnit));
      EXPECT_EQ(host->CollectRun().exitCode, ExitKilled);
    } else {
      host.reset();
      host = std::make_unique<FrameClient>(FrameClient::Connect(runner.SocketPath()));
      ASSERT_EQ(host->Attach(), 0u);
    }
    ASSERT_TRUE(WaitNone(marker));
    for (int i = 0; i < LaterRuns; ++i) {
      host->SendFrame(RunMessage(LaterUnit, {"cat", "/proc/self/cgroup"}));
      const RunResult later = host->CollectRun();
      EXPECT_EQ(later.exitCode, 0u) << later.output;
      EXPECT_NE(UnifiedGroup(later.output), killedGroup) << "run " << i << " started in the killed run's group";
    }
  }
}

// A kept group holds descriptors, so how many groups are kept follows the
// runner's descriptor limit (one per 16): a runner allowed few keeps few,
// and removes the rest of a burst's groups once their runs are over.
TEST(ContainmentGroups, HowManyGroupsAreKeptFollowsTheDescriptorLimit) {
  const std::string why = Unsupported("cgroup");
  if (!why.empty()) {
    GTEST_SKIP() << "no cgroup containment on this machine: " << why;
  }
  constexpr rlim_t Limit = 96;
  constexpr int Kept = 6;    // Limit / 16
  constexpr int Burst = 10;  // runs at once, well within the limit's room
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlimit tight{Limit, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);  // the runner inherits it
  ListeningRunner runner(QV_GUEST_RUNNER, std::vector<std::string>{"--containment", "cgroup", "--threads", "1"});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  const pid_t pid = runner.Process().Pid();
  FrameClient host = FrameClient::Connect(runner.SocketPath());
  ASSERT_EQ(host.Attach(), 0u);
  for (std::uint32_t unit = 1; unit <= Burst; ++unit) {
    host.SendFrame(RunMessage(unit, {"sleep", "0.3"}));
  }
  for (int i = 0; i < Burst; ++i) {
    const RunResult run = host.CollectRun();
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0u) << run.output;
  }
  EXPECT_TRUE(WaitUntil([&] { return RunGroupsOf(pid).all == Kept; }))
      << RunGroupsOf(pid).all << " groups kept, " << Kept << " expected";
  host.SendFrame(RunMessage(1, {"true"}));  // a kept group serves the next run
  EXPECT_EQ(host.CollectRun().exitCode, 0u);
  EXPECT_EQ(RunGroupsOf(pid).all, Kept);
}

// Where cgroup2 is mounted, or "" without it: a run finds its own group
// there by /proc/self/cgroup.
std::string Cgroup2Mount() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field, type;
    fields >> id >> parent >> device >> root >> point;
    while (fields >> field && field != "-") {
    }
    fields >> type;
    if (type == "cgroup2") {
      return point;
    }
  }
  return {};
}

// Whether any run group of the runner says it is frozen.
bool AnyRunGroupFrozen(pid_t runner) {
  const std::string dir = OwnCgroupDir() + "/qv-runner." + std::to_string(runner);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    return false;
  }
  bool frozen = false;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.rfind("run.", 0) == 0) {
      // Line by line: a stream's read of a group removed meanwhile fails
      // quietly, where a stream buffer's would throw.
      std::ifstream events(dir + "/" + name + "/cgroup.events");
      std::string line;
      while (std::getline(events, line)) {
        frozen = frozen || line == "frozen 1";
      }
    }
  }
  ::closedir(listing);
  return frozen;
}

// What a run (root here, as in the guest) may do to its own group or to the
// groups kept beside it. Each script gets the cgroup2 mount as $1 and a
// marker as $2; $g is its own group, $p the runner's.
struct Tenancy {
  const char* name;
  const char* script;
  bool programEnds;   // else it is ended by a kill of its unit
  bool freezesItself;  // the kill comes once its group is frozen
};

const Tenancy Tenancies[] = {
    {"FreezesItsGroup", "sleep $2 & echo 1 > $g/cgroup.freeze; wait", false, true},
    {"SetsLimitsInItsGroup",
     "echo 0 > $g/cgroup.max.descendants && echo 1 > $g/cgroup.max.depth && "
     "{ [ ! -e $g/pids.max ] || echo 3 > $g/pids.max; }",
     true, false},
    {"OpensItsGroupToOthers", "chmod 666 $g/cgroup.procs $g/cgroup.freeze", true, false},
    {"MakesGroupsBelowItsOwn", "mkdir -p $g/a/b && sleep $2 & sleep 0.1; echo $! > $g/a/b/cgroup.procs", true,
     false},
    {"PlantsProcessesInKeptGroups",
     "for d in $p/run.*; do [ $d = $g ] && continue; sleep $2 & echo $! > $d/cgroup.procs; done", true, false},
    {"FreezesKeptGroups", "for d in $p/run.*; do [ $d = $g ] || echo 1 > $d/cgroup.freeze; done", true, false},
};

// Run by each later run: prints what of an earlier tenant it finds in its
// own group, then "checked". $2 is a pattern for the marker that is not the
// marker (so that the check does not find itself), $3 the pids.max the
// runner sets.
constexpr const char* TenantCheck =
    "[ \"$(cat $g/cgroup.freeze)\" = 0 ] || echo frozen; "
    "[ \"$(cat $g/cgroup.max.descendants) $(cat $g/cgroup.max.depth)\" = 'max max' ] || echo limits; "
    "[ ! -e $g/pids.max ] || [ \"$(cat $g/pids.max)\" = $3 ] || echo pids.max; "
    "[ \"$(stat -c %a $g/cgroup.procs $g/cgroup.freeze)\" = \"$(printf '644\\n644')\" ] || echo modes; "
    "[ -z \"$(find $g -mindepth 1 -type d)\" ] || echo groups below; "
    "for q in $(cat $g/cgroup.procs); do { tr '\\0' ' ' < /proc/$q/cmdline; } 2>/dev/null; echo; done | "
    "grep -q $2 && echo shared with a planted process; "
    "echo checked";

std::vector<std::string> InGroup(const std::string& script, const std::string& marker, const std::string& extra = "") {
  const std::string prefix = "g=$1$(sed -n 's/^0:://p' /proc/self/cgroup); p=${g%/*}; ";
  return {"sh", "-c", prefix + script, "sh", Cgroup2Mount(), marker, extra};
}

void PrintTo(const Tenancy& tenancy, std::ostream* out) { *out << tenancy.name; }

class KeptGroups : public ::testing::TestWithParam<Tenancy> {};

// A kept group serves a later run only as the runner made it: empty, not
// frozen, with the runner's settings alone, whatever an earlier tenant did
// to it or to its neighbours; a later run is never held up by it, and what
// a tenant planted is killed before its group serves again.
TEST_P(KeptGroups, ALaterRunFindsNothingAnEarlierTenantDidToItsGroup) {
  const Tenancy& tenancy = GetParam();
  const std::string why = Unsupported("cgroup");
  if (!why.empty()) {
    GTEST_SKIP() << "no cgroup containment on this machine: " << why;
  }
  constexpr int Kept = 3;  // groups in the pool before the tenant runs
  constexpr std::uint32_t TenantUnit = 1;
  constexpr const char* MaxProcesses = "512";
  ListeningRunner runner(QV_GUEST_RUNNER, std::vector<std::string>{"--containment", "cgroup", "--threads", "1",
                                                                   "--max-processes", MaxProcesses});
  const pid_t pid = runner.Process().Pid();
  const std::string marker = NewMarker();
  const SweepOnExit sweep{{marker}};
  FrameClient host = FrameClient::Connect(runner.SocketPath());
  ASSERT_EQ(host.Attach(), 0u);
  {
    std::vector<FrameClient> fillers;
    for (int i = 0; i < Kept; ++i) {
      fillers.push_back(AttachedClient(runner.SocketPath()));
      fillers.back().SendFrame(RunMessage(1, {"sleep", "0.2"}));
    }
    for (FrameClient& filler : fillers) {
      ASSERT_EQ(filler.CollectRun().exitCode, 0u);
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return RunGroupsOf(pid).all >= Kept; }));

  host.SendFrame(RunMessage(TenantUnit, InGroup(tenancy.script, marker)));
  if (tenancy.programEnds) {
    const RunResult tenant = host.CollectRun();
    ASSERT_EQ(tenant.exitCode, 0u) << tenant.output;
  } else if (tenancy.freezesItself) {
    ASSERT_TRUE(WaitUntil([&] { return AnyRunGroupFrozen(pid); })) << "the tenant never froze its group";
  }
  host.SendFrame(KillMessage(TenantUnit));  // whatever it left, as a timeout would
  if (!tenancy.programEnds) {
    EXPECT_EQ(host.CollectRun().exitCode, ExitKilled);
  }

  // More runs at once than groups are kept, so that every kept group serves.
  std::vector<FrameClient> later;
  for (int i = 0; i < Kept + 2; ++i) {
    later.push_back(AttachedClient(runner.SocketPath()));
    const std::string pattern = "[" + marker.substr(0, 1) + "]" + marker.substr(1);
    later.back().SendFrame(RunMessage(1, InGroup(std::string("sleep 0.2; ") + TenantCheck, pattern, MaxProcesses)));
  }
  for (FrameClient& run : later) {
    const RunResult result = run.CollectRun();
    EXPECT_TRUE(result.exited) << "a later run was held up";
    EXPECT_EQ(result.output, "checked\n");
    EXPECT_EQ(result.exitCode, 0u);
  }
  EXPECT_TRUE(WaitNone(marker)) << ProcessesWith(marker).size() << " planted processes outlived their groups";
  const int status = runner.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(RunGroupsOf(pid).all, -1) << "the runner's groups outlived it";
}

INSTANTIATE_TEST_SUITE_P(Tenancies, KeptGroups, ::testing::ValuesIn(Tenancies),
                         [](const ::testing::TestParamInfo<Tenancy>& info) { return info.param.name; });

// The runner's keepers: its children named qv-keeper.
std::vector<pid_t> KeepersOf(pid_t runner) {
  std::vector<pid_t> keepers;
  DIR* proc = ::opendir("/proc");
  while (proc != nullptr) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) {
      break;
    }
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.find("(qv-keeper)") == std::string::npos) {
      continue;
    }
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == runner && state != 'Z') {
      keepers.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
    }
  }
  if (proc != nullptr) {
    ::closedir(proc);
  }
  return keepers;
}

// A run that kills the keeper (root may) leaves the runner without what
// ends its runs should it be SIGKILLed: the runner starts another at once.
TEST(ContainmentGroups, AKilledKeeperIsReplacedAndStillEndsTheRunsOfAKilledRunner) {
  const std::string why = Unsupported("cgroup");
  if (!why.empty()) {
    GTEST_SKIP() << "no cgroup containment on this machine: " << why;
  }
  ListeningRunner runner(QV_GUEST_RUNNER, std::vector<std::string>{"--containment", "cgroup", "--threads", "1"});
  const pid_t pid = runner.Process().Pid();
  FrameClient host = FrameClient::Connect(runner.SocketPath());
  ASSERT_EQ(host.Attach(), 0u);
  std::vector<pid_t> keepers;
  ASSERT_TRUE(WaitUntil([&] { return (keepers = KeepersOf(pid)).size() == 1; }));
  const pid_t first = keepers.front();
  host.SendFrame(RunMessage(1, {"sh", "-c", "kill -9 " + std::to_string(first)}));
  ASSERT_EQ(host.CollectRun().exitCode, 0u);
  EXPECT_TRUE(WaitUntil([&] {
    keepers = KeepersOf(pid);
    return keepers.size() == 1 && keepers.front() != first;
  })) << "no other keeper started";
  EXPECT_NE(runner.Process().StandardError().find("started another"), std::string::npos)
      << runner.Process().StandardError();

  const std::string marker = NewMarker();
  const SweepOnExit sweep{{marker}};
  host.SendFrame(RunMessage(2, Shell("setsid sleep $1 & exec sleep $1", marker)));
  ASSERT_TRUE(WaitCount(marker, 2));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  EXPECT_TRUE(runner.Process().WaitExit(status));
  EXPECT_TRUE(WaitNone(marker)) << ProcessesWith(marker).size() << " processes outlived the runner";
  EXPECT_TRUE(WaitUntil([&] { return RunGroupsOf(pid).all == -1; })) << "the runner's group outlived its keeper";
}

// Where the pids controller can be had, each run's group has a process
// limit of its own: a fork storm in one run stops at it, and other runs
// still start.
TEST(ContainmentGroups, AForkStormStopsAtItsRunsOwnProcessLimit) {
  const std::string why = Unsupported("cgroup");
  if (!why.empty()) {
    GTEST_SKIP() << "no cgroup containment on this machine: " << why;
  }
  constexpr int Limit = 8;
  ListeningRunner runner(QV_GUEST_RUNNER, std::vector<std::string>{"--containment", "cgroup", "--threads", "1",
                                                                   "--max-processes", std::to_string(Limit)});
  const std::string log = runner.Process().StandardError();
  if (log.find("no process limit") != std::string::npos) {
    GTEST_SKIP() << "the runner's groups get no pids controller here: " << log;
  }
  const std::string marker = NewMarker();
  const SweepOnExit sweep{{marker}};
  FrameClient storm = AttachedClient(runner.SocketPath());
  FrameClient other = AttachedClient(runner.SocketPath());
  storm.SendFrame(RunMessage(
      1, {"perl", "-e", "for (;;) { select(undef, undef, undef, 0.01) unless defined fork; }", marker}));
  ASSERT_TRUE(WaitCount(marker, Limit));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room to grow past it, if it could
  EXPECT_LE(ProcessesWith(marker).size(), static_cast<std::size_t>(Limit));
  other.SendFrame(RunMessage(1, {"echo", "started"}));
  const RunResult started = other.CollectRun();
  EXPECT_EQ(started.output, "started\n");
  EXPECT_EQ(started.exitCode, 0u);
  storm.SendFrame(KillMessage(1));
  EXPECT_EQ(storm.CollectRun().exitCode, ExitKilled);
  EXPECT_TRUE(WaitNone(marker));
}

// A run is open to its unit's kills from the moment its request is taken,
// not only once the runner has finished starting it: a kill from another
// link (another loop's thread) in between must end it, and a start that
// failed must leave nothing registered that a later kill could reach.
class StartingRuns : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string why = Unsupported(GetParam());
    if (!why.empty()) {
      GTEST_SKIP() << "no " << GetParam() << " containment on this machine: " << why;
    }
  }
  // Two links, which the runner gives to its two loops.
  std::vector<std::string> Options() const { return {"--containment", GetParam(), "--threads", "2"}; }
};

TEST_P(StartingRuns, AKillFromAnotherLinkWhileTheRunStartsEndsIt) {
  // The seamed runner holds each start open a second once the program runs.
  TempDir dir;
  const std::string started = dir.Path() + "/started";
  ListeningRunner runner(QV_GUEST_RUNNER_SEAMED, Options());
  FrameClient host = AttachedClient(runner.SocketPath());
  FrameClient killer = AttachedClient(runner.SocketPath());
  host.SendFrame(RunMessage(4, {"sh", "-c", ": > \"$0\"; exec sleep 1000", started}));
  ASSERT_TRUE(WaitUntil([&] { return ::access(started.c_str(), F_OK) == 0; })) << "the program never ran";
  killer.SendFrame(KillMessage(4));
  EXPECT_EQ(host.CollectRun().exitCode, ExitKilled) << "the kill missed a run that was still starting";
}

TEST_P(StartingRuns, ARunThatCouldNotStartLeavesNothingForItsUnitsKillToReach) {
  ListeningRunner runner(QV_GUEST_RUNNER, Options());
  FrameClient host = AttachedClient(runner.SocketPath());
  FrameClient killer = AttachedClient(runner.SocketPath());
  host.SendFrame(RunMessage(5, {"qv-no-such-program"}));
  EXPECT_EQ(host.CollectRun().exitCode, 127u);
  // The next run, of another unit, takes the group the failed one gave back.
  const std::string marker = NewMarker();
  const SweepOnExit sweep{{marker}};
  host.SendFrame(RunMessage(6, Sleeper(marker)));
  ASSERT_TRUE(WaitCount(marker, 1));
  killer.SendFrame(KillMessage(5));
  ExpectPong(killer, 5);  // the kill has been served
  ExpectPong(host, 6);    // an exit instead: the kill of unit 5 ended it
  EXPECT_EQ(ProcessesWith(marker).size(), 1u)
      << "the kill of unit 5 ended the next run; runner: " << runner.Process().StandardError();
  killer.SendFrame(KillMessage(6));
  EXPECT_EQ(host.CollectRun().exitCode, ExitKilled);
  EXPECT_TRUE(WaitNone(marker));
}

INSTANTIATE_TEST_SUITE_P(ByMechanism, StartingRuns, ::testing::ValuesIn(Mechanisms),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  const auto& [mechanism, way, end] = info.param;
  return std::string(mechanism) + "_" + way.name + "_" + NameOf(end);
}

INSTANTIATE_TEST_SUITE_P(WaysOutByRunEnds, Containment,
                         ::testing::Combine(::testing::ValuesIn(Mechanisms), ::testing::ValuesIn(WaysOut),
                                            ::testing::ValuesIn(RunEnds)),
                         CaseName);

}  // namespace
