#include "Launch/ShepherdSpare.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "Base/Diagnostics.h"
#include "Base/Pidfd.h"
#include "Launch/PassDescriptors.h"
#include "Launch/Shepherd.h"
#include "Launch/ShepherdRequest.h"

namespace qv::runner {
namespace {

[[noreturn]] void BecomeShepherd(const ReceivedRequest& received, pid_t runner) {
  const RequestHead& head = received.head;
  // Each list ends in a null pointer: the slot after the candidates is the
  // first argument, so the arguments move up by one.
  char** candidates = received.strings;
  char** args = candidates + head.candidates;
  for (std::size_t i = head.args; i > 0; --i) {
    args[i] = args[i - 1];
  }
  args[0] = nullptr;
  ShepherdPlan plan;
  plan.candidates = candidates;
  plan.argv = args + 1;
  plan.envp = environ;
  plan.output = received.fds[0];
  plan.status = received.fds[1];
  plan.runner = runner;
  plan.prepared = true;
  RunShepherd(plan);
}

// In the new spare: sets up what no run decides, waits for its run and
// becomes its shepherd. A copy of a threaded runner (or of its factory,
// whose glibc thread id is stale in it) may make only async-signal-safe
// calls, so its buffers are static, in its own copy.
[[noreturn]] void RunSpare(int socket, pid_t runner) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // idle, it has nothing to clean up
  if (::getppid() != runner) {
    ::_exit(0);
  }
  CloseAllBut(socket);
  PrepareShepherd();
  static char bytes[MaxRequestBytes];
  static char* strings[MaxRequestStrings + 1];
  ReceivedRequest received;
  const long length =
      ReceiveRequest(socket, bytes, sizeof bytes, strings, MaxRequestStrings, RunRequestDescriptors, received);
  if (length == 0) {
    ::_exit(0);  // the runner closed: no run came
  }
  if (length < 0 || received.head.args == 0) {
    ::_exit(1);
  }
  BecomeShepherd(received, runner);
}

// The fallback when the loop has no factory: a fork of the whole runner;
// its pid, or -errno.
pid_t ForkSpare(int socket, pid_t runner) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    RunSpare(socket, runner);
  }
  return pid >= 0 ? pid : -errno;
}

}  // namespace

void ServeSpareFactoryIfAsked(int argc, char** argv) { ServeFactoryIfAsked(argc, argv, RunSpare); }

ShepherdSpare::~ShepherdSpare() {
  for (Waiting& spare : waiting_) {
    Discard(spare);
  }
}

pid_t ShepherdSpare::Spawn(int socket) {
  if (!factoryTried_) {
    factoryTried_ = true;  // forked once, from this loop's thread
    const int started = factory_.Start(RunSpare);
    if (started < 0) {
      DiagnoseRunner(std::string("cannot start the shepherd factory (") + std::strerror(-started) +
                     "); this loop forks its spares itself");
    }
  }
  const pid_t pid = factory_.MakeSpare(socket);
  if (pid >= 0 || factory_.Running()) {
    return pid;
  }
  return ForkSpare(socket, ::getpid());
}

int ShepherdSpare::Start(Waiting& spare) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return -errno;
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  const pid_t pid = Spawn(theirs.Get());  // the spare closes all but theirs
  if (pid < 0) {
    return pid;
  }
  spare.pid = pid;
  spare.pidfd.Reset(OpenPidfd(pid));  // without one, Hand discards it
  spare.socket = std::move(ours);
  return 0;
}

int ShepherdSpare::Ensure() {
  int started = 0;
  while (waiting_.size() < SpareDepth) {
    Waiting spare;
    started = Start(spare);
    if (started < 0) {
      break;
    }
    waiting_.push_back(std::move(spare));
  }
  return waiting_.empty() ? started : 0;
}

pid_t ShepherdSpare::Hand(const SpareRequest& run) {
  static thread_local std::string request;
  const int encoded = EncodeRequest(*run.candidates, *run.args, request);
  if (encoded < 0) {
    return encoded;  // the spares stay for the next run
  }
  const int fds[RunRequestDescriptors] = {run.output, run.status};
  while (!waiting_.empty()) {
    Waiting spare = std::move(waiting_.front());
    waiting_.pop_front();
    if (spare.socket.Valid() && spare.pidfd.Valid() &&
        SendRequest(spare.socket.Get(), request, fds, RunRequestDescriptors) == 0) {
      return spare.pid;  // the run's shepherd now, reaped as such
    }
    Discard(spare);  // it died idle
  }
  return -ECHILD;
}

void ShepherdSpare::Discard(Waiting& spare) {
  spare.socket.Reset();  // an idle spare ends when its socket does
  if (spare.pid >= 0 && spare.pidfd.Valid()) {
    // ECHILD: the loop's wait for any child took it when it died idle.
    const int reaped = ReapByPidfd(spare.pidfd.Get());
    if (reaped < 0 && reaped != -ECHILD) {
      DiagnoseRunner(std::string("cannot reap an idle spare shepherd: ") + std::strerror(-reaped));
    }
  }
  spare.pidfd.Reset();
  spare.pid = -1;
}

}  // namespace qv::runner
