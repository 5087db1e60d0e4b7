// qv-guest-runner: the guest's command runner.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Serving/Acceptor.h"
#include "Base/Diagnostics.h"
#include "Serving/InheritedDescriptors.h"
#include "Links/LinkLoop.h"
#include "Operations/OperationHelpers.h"
#include "QvVersion.h"
#include "Serving/RunnerOptions.h"
#include "Launch/ShepherdSpare.h"

namespace {

constexpr std::chrono::milliseconds ExitFlushPatience{200};

// Children get standard input, output and error of their own; make sure
// descriptors 0-2 exist so that no pipe or socket of the runner lands there.
void OccupyStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv::runner;
  ServeSpareFactoryIfAsked(argc, argv);  // a factory, never returning, keeps the socket it was given
  ServeOperationHelperIfAsked(argc, argv);
  MarkInheritedCloseOnExec();
  RunnerOptions options;
  const std::string problem = ParseRunnerOptions(argc, argv, options);
  if (!problem.empty()) {
    std::fprintf(stderr, "qv-guest-runner: %s\n\n%s", problem.c_str(), RunnerUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(RunnerUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::puts("qv-guest-runner " QV_PROJECT_VERSION);
    return 0;
  }
  OccupyStandardDescriptors();

  RunnerShared shared;
  shared.runsAsPeers = options.mode == ServeMode::Listen && !options.runAsRunner && ::geteuid() == 0;
  LinkLoop loop(shared);
  Acceptor acceptor(shared, loop);
  std::string error;
  // The peers' thread after the acceptor's Start, so that it too has the
  // signals blocked that the acceptor takes through its signalfd. The
  // groups and the peers tell their own failures.
  bool ready =
      shared.groups.Configure(options.containment, options.maxProcesses, options.maxProcessesGiven) == 0 &&
      acceptor.Start(error) && (options.peerDir.empty() || shared.peers.Open(options.peerDir, shared.groups) == 0);
  if (ready) {
    switch (options.mode) {
      case ServeMode::Listen:
        ready = acceptor.AddListener(options.path, options.threads != 0 ? options.threads : DefaultThreads(),
                                     PeerPolicy{options.allowUids, options.allowGids}, error);
        break;
      case ServeMode::Stdio:
        if (const int result = loop.AddStdio(); result < 0) {
          error = std::string("standard input and output: ") + std::strerror(-result);
          ready = false;
        }
        break;
      case ServeMode::Device:
        for (const std::string& device : options.devices) {
          if (const int result = loop.AddDevice(device); result < 0) {
            error = "device " + device + ": " + std::strerror(-result);
            ready = false;
            break;
          }
        }
        break;
      case ServeMode::None:
        break;
    }
  }
  if (!ready) {
    FlushDiagnostics(ExitFlushPatience);  // the step's own line first
    if (!error.empty()) {  // else the step's line says it all
      std::fprintf(stderr, "qv-guest-runner: %s\n", error.c_str());
    }
    return 1;
  }
  const int status = acceptor.Serve();
  // What standard error has not taken yet, if it takes it soon.
  FlushDiagnostics(ExitFlushPatience);
  return status;
}
