// Descriptors that a runner's starter left open (a shell's `exec 10<file`)
// reach none of the commands it runs, under each containment.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "RunnerHarness.h"

namespace {

// /dev/null open without close-on-exec at the lowest free number from each
// of `from`, as a shell's `exec N</dev/null` leaves it; closed at the end.
class LeftOpen {
 public:
  explicit LeftOpen(const std::vector<int>& from) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (const int wanted : from) {
      fds_.push_back(::fcntl(null, F_DUPFD, wanted));
    }
    ::close(null);
  }
  ~LeftOpen() {
    for (const int fd : fds_) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  LeftOpen(const LeftOpen&) = delete;
  LeftOpen& operator=(const LeftOpen&) = delete;
  const std::vector<int>& Fds() const { return fds_; }

 private:
  std::vector<int> fds_;
};

class InheritedDescriptors : public ::testing::TestWithParam<const char*> {};

TEST_P(InheritedDescriptors, CommandSeesOnlyItsStandardDescriptorsAndWhatItOpened) {
  const std::string why = WhyNoContainment(QV_GUEST_RUNNER, GetParam());
  if (!why.empty()) {
    GTEST_SKIP() << "no " << GetParam() << " containment on this machine: " << why;
  }
  std::unique_ptr<ListeningRunner> runner;
  {
    const LeftOpen inherited({10, 77, 200});
    for (const int fd : inherited.Fds()) {
      ASSERT_GE(fd, 0) << "cannot leave a descriptor open for the runner";
    }
    runner = std::make_unique<ListeningRunner>(QV_GUEST_RUNNER,
                                               std::vector<std::string>{"--containment", GetParam()});
  }
  struct FdCase {
    const char* name;
    const char* script;  // lists the shell's own descriptors, from another process
    std::string fds;
  };
  const std::vector<FdCase> cases = {
      {"none of its own", "ls /proc/$$/fd; :", "0\n1\n2\n"},
      {"one it opened", "exec 5</dev/null; ls /proc/$$/fd; :", "0\n1\n2\n5\n"},
      // once more, after the runner has started runs (and spares) before
      {"again", "ls /proc/$$/fd; :", "0\n1\n2\n"},
  };
  FrameClient host = FrameClient::Connect(runner->SocketPath());
  ASSERT_EQ(host.Attach(), 0u);
  for (const FdCase& test : cases) {
    SCOPED_TRACE(test.name);
    host.SendFrame(RunMessage(1, {"sh", "-c", test.script}));
    const RunResult result = host.CollectRun();
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.output, test.fds);
  }
}

INSTANTIATE_TEST_SUITE_P(Containments, InheritedDescriptors, ::testing::Values("cgroup", "subreaper"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
