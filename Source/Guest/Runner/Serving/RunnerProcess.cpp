#include "Serving/RunnerProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "Base/Diagnostics.h"
#include "Launch/Launcher.h"
#include "Links/HandOff.h"
#include "Links/LinkLoop.h"
#include "Operations/OperationHelpers.h"
#include "Serving/Acceptor.h"
#include "Serving/InheritedDescriptors.h"

namespace qv::runner {
namespace {

constexpr std::chrono::milliseconds ExitFlushPatience{200};
constexpr int StartFailedStatus = 1;

// Children get standard input, output and error of their own; make sure
// descriptors 0-2 exist so that no pipe or socket of the runner lands there.
void OccupyStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) {
      continue;
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || (null != fd && ::dup2(null, fd) < 0)) {
      Diagnose("qv-guest-runner: standard descriptor %llu stays closed: %s\n", static_cast<unsigned long long>(fd),
               std::strerror(errno));
    }
    if (null > fd) {
      ::close(null);
    }
  }
}

// A step that answered -errno and left its words to its caller.
int Told(int result, const std::string& what) {
  if (result < 0) {
    DiagnoseRunner(what + ": " + std::strerror(-result));
  }
  return result;
}

// The endpoints options name, on the main loop or, for --listen, on the
// acceptor's workers.
int AddEndpoints(const RunnerOptions& options, LinkLoop& loop, Acceptor& acceptor) {
  switch (options.mode) {
    case ServeMode::Listen:
      return acceptor.AddListener(options.path, options.threads != 0 ? options.threads : DefaultThreads(),
                                  PeerPolicy{options.allowUids, options.allowGids});
    case ServeMode::Stdio:
      return Told(loop.AddStdio(), "standard input and output");
    case ServeMode::Device:
      for (const std::string& device : options.devices) {
        if (const int added = Told(loop.AddDevice(device), "device " + device); added < 0) {
          return added;
        }
      }
      return 0;
    case ServeMode::None:
      return 0;
  }
  return -EINVAL;
}

int Serve(const RunnerOptions& options) {
  RunnerShared shared;
  shared.runsAsPeers = options.mode == ServeMode::Listen && !options.runAsRunner && ::geteuid() == 0;
  LinkLoop loop(shared);
  Acceptor acceptor(shared, loop);
  // Each step tells its own failure, or Told does for it. The peers'
  // thread after the acceptor's Start, so that it too has the signals
  // blocked that the acceptor takes through its signalfd.
  if (shared.groups.Configure(options.containment, options.maxProcesses, options.maxProcessesGiven) < 0 ||
      Told(loop.Open(), "epoll") < 0 || acceptor.Start() < 0 ||
      (!options.peerDir.empty() && shared.peers.Open(options.peerDir, shared.groups) < 0) ||
      AddEndpoints(options, loop, acceptor) < 0) {
    return StartFailedStatus;
  }
  return acceptor.Serve();
}

}  // namespace

void BecomeHelperIfAsked(int argc, char** argv) {
  ServeLaunchHelperIfAsked(argc, argv);
  ServeOperationHelperIfAsked(argc, argv);
}

int ServeRunner(const RunnerOptions& options) {
  MarkInheritedCloseOnExec();
  OccupyStandardDescriptors();
  const int status = Serve(options);
  // What standard error has not taken yet, if it takes it soon.
  FlushDiagnostics(ExitFlushPatience);
  return status;
}

}  // namespace qv::runner
