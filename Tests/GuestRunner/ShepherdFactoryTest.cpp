// The loops' shepherd factory: runs go on when it is gone, and the runner
// neither counts it as a run nor leaves it behind.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "RunnerHarness.h"

namespace {

constexpr char FactoryName[] = "qv-spares";
constexpr int FallbackRuns = 5;

// The runner's oldest child named as its factory. Its idle spares carry the
// same name and parent (the factory clones them as the runner's children)
// until they serve a run, but are younger: killing them too would take a
// spare that a run was being handed to, which is not what this case is
// about. With one loop, the runner has one factory.
pid_t OldestFactory(pid_t runner) {
  pid_t found = 0;
  unsigned long long foundStart = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc != nullptr ? ::readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0) {
      continue;  // not a process
    }
    // getline, not a stream-buffer iterator: a process that ends between
    // the open and the read fails the read (ESRCH), which the iterator
    // throws on and getline only marks.
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    const std::size_t open = text.find('(');
    if (close == std::string::npos || open == std::string::npos) {
      continue;
    }
    const std::string name = text.substr(open + 1, close - open - 1);
    char state = 0;
    long parent = 0;
    unsigned long long start = 0;
    // Fields 3 and 4, then 22 (the start time): 17 fields between.
    if (std::sscanf(text.c_str() + close + 1,
                    " %c %ld %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &state,
                    &parent, &start) == 3 &&
        parent == runner && name == FactoryName && state != 'Z' && (found == 0 || start < foundStart)) {
      found = pid;
      foundStart = start;
    }
  }
  if (proc != nullptr) {
    ::closedir(proc);
  }
  return found;
}

TEST(ShepherdFactory, RunsGoOnAfterItIsKilledAndTheRunnerStopsCleanly) {
  // Shepherds serve runs where no cgroups can be had; ask for them here.
  ListeningRunner runner(QV_GUEST_RUNNER, std::vector<std::string>{"--containment", "subreaper", "--threads", "1"});
  FrameClient client = FrameClient::Connect(runner.SocketPath());
  ASSERT_EQ(client.Attach(), 0u);
  client.SendFrame(RunMessage(2, {"sh", "-c", "echo first"}));
  ASSERT_EQ(client.CollectRun().output, "first\n");
  // The loop starts its factory for the spares after its first run.
  pid_t factory = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((factory = OldestFactory(runner.Process().Pid())) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(factory, 0) << "no factory among the runner's children";
  ::kill(factory, SIGKILL);
  for (int i = 0; i < FallbackRuns; ++i) {
    client.SendFrame(RunMessage(2, {"sh", "-c", "echo again; exit 4"}));
    const RunResult result = client.CollectRun();
    EXPECT_EQ(result.output, "again\n");
    EXPECT_EQ(result.exitCode, 4u);
  }
  EXPECT_EQ(runner.Stop(), 0) << runner.Process().StandardError();
}

}  // namespace
