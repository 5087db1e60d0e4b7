#include "Launch/ShepherdSpare.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "Launch/PassDescriptors.h"
#include "Launch/Shepherd.h"

namespace qv::runner {
namespace {

// The request: two counts (arguments, candidates), then NUL-terminated
// strings: the candidates, the arguments. Its descriptors: output, status.
struct RequestHead {
  std::uint32_t args = 0;
  std::uint32_t candidates = 0;
};
constexpr int MaxRequestDescriptors = MaxPassedDescriptors;
constexpr int RequestDescriptors = 2;
constexpr std::size_t MaxRequestStrings = MaxSpareRequestBytes / 2;

// What arrived from the runner, split in place.
struct Received {
  RequestHead head;
  char** strings = nullptr;
  std::size_t count = 0;
  int fds[MaxRequestDescriptors] = {-1, -1, -1};
  int fdCount = 0;
};

// Waits for the run; its length, or 0 when the runner closed first.
std::size_t ReceiveRequest(int socket, char* bytes, Received& received) {
  const ssize_t got = ReceiveWithDescriptors(socket, bytes, MaxSpareRequestBytes, received.fds, received.fdCount);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// Points at each string, each of which must end in NUL inside what arrived.
bool SplitStrings(char* bytes, std::size_t length, Received& received) {
  std::size_t at = sizeof received.head;
  while (at < length && received.count < MaxRequestStrings) {
    received.strings[received.count++] = bytes + at;
    while (at < length && bytes[at] != '\0') {
      ++at;
    }
    if (at == length) {
      return false;
    }
    ++at;
  }
  return true;
}

bool Consistent(const Received& received) {
  const RequestHead& head = received.head;
  return head.args != 0 && received.count == std::size_t{head.candidates} + head.args &&
         received.fdCount >= RequestDescriptors;
}

[[noreturn]] void BecomeShepherd(const Received& received, pid_t runner) {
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
  static char bytes[MaxSpareRequestBytes];
  static char* strings[MaxRequestStrings + 1];
  Received received;
  received.strings = strings;
  const std::size_t length = ReceiveRequest(socket, bytes, received);
  if (length == 0) {
    ::_exit(0);  // the runner closed: no run came
  }
  if (length < sizeof received.head) {
    ::_exit(1);
  }
  std::memcpy(&received.head, bytes, sizeof received.head);
  if (!SplitStrings(bytes, length, received) || !Consistent(received)) {
    ::_exit(1);
  }
  BecomeShepherd(received, runner);
}

// The request's bytes; false when it is too long or a string holds a NUL,
// which would split differently over there.
bool BuildRequest(const SpareRequest& run, std::string& request) {
  RequestHead head;
  head.args = static_cast<std::uint32_t>(run.args->size());
  head.candidates = static_cast<std::uint32_t>(run.candidates->size());
  request.clear();
  request.append(reinterpret_cast<const char*>(&head), sizeof head);
  std::size_t strings = 0;
  auto add = [&](const std::string& text) {
    if (text.find('\0') != std::string::npos) {
      return false;
    }
    request.append(text);
    request.push_back('\0');
    ++strings;
    return true;
  };
  bool clean = true;
  for (const std::string& text : *run.candidates) {
    clean = clean && add(text);
  }
  for (const std::string& text : *run.args) {
    clean = clean && add(text);
  }
  return clean && request.size() <= MaxSpareRequestBytes;
}

bool SendRequest(int socket, const std::string& request, const SpareRequest& run) {
  const int fds[RequestDescriptors] = {run.output, run.status};
  return SendWithDescriptors(socket, request.data(), request.size(), fds, RequestDescriptors);
}

// The fallback when the loop has no factory: a fork of the whole runner.
pid_t ForkSpare(int socket, pid_t runner) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    RunSpare(socket, runner);
  }
  return pid;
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
    factory_.Start(RunSpare);
  }
  const pid_t pid = factory_.MakeSpare(socket);
  if (pid >= 0 || factory_.Running()) {
    return pid;
  }
  return ForkSpare(socket, ::getpid());
}

bool ShepherdSpare::Start(Waiting& spare) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return false;
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  const pid_t pid = Spawn(theirs.Get());  // the spare closes all but theirs
  if (pid < 0) {
    return false;
  }
  spare.pid = pid;
  spare.pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  spare.socket = std::move(ours);
  return true;
}

bool ShepherdSpare::Ensure() {
  while (waiting_.size() < SpareDepth) {
    Waiting spare;
    if (!Start(spare)) {
      break;
    }
    waiting_.push_back(std::move(spare));
  }
  return !waiting_.empty();
}

pid_t ShepherdSpare::Hand(const SpareRequest& run) {
  static thread_local std::string request;
  if (!BuildRequest(run, request)) {
    return -1;  // the spares stay for the next run
  }
  while (!waiting_.empty()) {
    Waiting spare = std::move(waiting_.front());
    waiting_.pop_front();
    if (spare.socket.Valid() && spare.pidfd.Valid() && SendRequest(spare.socket.Get(), request, run)) {
      return spare.pid;  // the run's shepherd now, reaped as such
    }
    Discard(spare);  // it died idle
  }
  return -1;
}

void ShepherdSpare::Discard(Waiting& spare) {
  spare.socket.Reset();  // an idle spare ends when its socket does
  if (spare.pid >= 0 && spare.pidfd.Valid()) {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(WaitByPidfd), static_cast<id_t>(spare.pidfd.Get()), &info,
                    WEXITED | __WNOTHREAD) < 0 &&
           errno == EINTR) {
    }
  }
  spare.pidfd.Reset();
  spare.pid = -1;
}

}  // namespace qv::runner
