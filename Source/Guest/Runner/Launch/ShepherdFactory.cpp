#include "Launch/ShepherdFactory.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Base/Diagnostics.h"
#include "Base/Pidfd.h"
#include "Launch/PassDescriptors.h"
#include "Launch/ShepherdRequest.h"

namespace qv::runner {
namespace {

// A spare takes the factory a clone of a small process; a factory that
// has not answered by then is stopped or stuck, and the loop forks itself.
constexpr suseconds_t ReplyPatienceMicroseconds = 1'000'000;
constexpr char FactoryName[] = "qv-spares";
constexpr char OwnBinary[] = "/proc/self/exe";
constexpr std::size_t NumberTextBytes = 24;
constexpr int Decimal = 10;
// Its arguments after exec: FactoryArgument, the socket, the runner's pid.
constexpr int FactoryArgc = 4;

// A request for a spare on that socket (ShepherdRequest.h): 0, or -errno.
int SendSocket(int socket, int spareSocket) {
  static const std::vector<std::string> none;
  static thread_local std::string request;
  if (request.empty()) {
    (void)EncodeRequest(none, none, request);  // a head alone always fits
  }
  return SendRequest(socket, request, &spareSocket, SpareRequestDescriptors);
}

// In the factory: the next request's descriptor; -1 when the loop closed
// its end (or sent something else, which it never does).
int ReceiveSocket(int socket) {
  // Room for a head and one byte more, so that anything longer is refused.
  char bytes[sizeof(RequestHead) + 1];
  ReceivedRequest received;
  if (ReceiveRequest(socket, bytes, sizeof bytes, nullptr, 0, SpareRequestDescriptors, received) <= 0) {
    return -1;
  }
  return received.fds[0];
}

// A child whose parent is the factory's parent: the loop's thread. Raw,
// since glibc's clone wants a stack and its fork cannot take CLONE_PARENT.
// In the child, glibc's record of its thread id is the factory's; the
// spare makes only plain system calls, which do not read it.
pid_t CloneSibling() {
  return static_cast<pid_t>(::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// Makes a spare for each request until the loop closes its end.
[[noreturn]] void ServeRequests(int socket, pid_t runner, SpareEntry entry) {
  ::prctl(PR_SET_NAME, FactoryName);
  for (;;) {
    const int spareSocket = ReceiveSocket(socket);
    if (spareSocket < 0) {
      ::_exit(0);
    }
    const pid_t pid = CloneSibling();
    if (pid == 0) {
      ::close(socket);
      entry(spareSocket, runner);
      ::_exit(1);  // an entry never returns
    }
    const SpareAnswer reply = pid > 0 ? pid : -errno;
    ::close(spareSocket);
    if (::send(socket, &reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) {
      ::_exit(0);
    }
  }
}

// Decimal text of a non-negative number, without the locale or a lock.
void FormatNumber(long value, char (&text)[NumberTextBytes]) {
  char digits[NumberTextBytes];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % Decimal);
    value /= Decimal;
  } while (value > 0 && count < NumberTextBytes - 1);
  for (std::size_t i = 0; i < count; ++i) {
    text[i] = digits[count - 1 - i];
  }
  text[count] = '\0';
}

bool ParseNumber(const char* text, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, Decimal);
  return errno == 0 && end != text && *end == '\0' && value >= 0;
}

// In the forked factory, async-signal-safe calls only: it becomes the
// runner's binary afresh, so that each spare is a clone of a small process
// of its own rather than of the runner's memory (whose copy-on-write
// bookkeeping every clone and exit would lock, shared by every loop's
// spares). Where it cannot exec, it serves from this copy.
[[noreturn]] void RunFactory(int socket, pid_t runner, SpareEntry entry) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // kept across exec; it holds nothing to clean up
  if (::getppid() != runner) {
    ::_exit(0);
  }
  // The runner's handlers have nothing to do here; a spare sets its own
  // mask before it waits.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  CloseAllBut(socket);
  ::fcntl(socket, F_SETFD, 0);
  char socketText[NumberTextBytes];
  char runnerText[NumberTextBytes];
  FormatNumber(socket, socketText);
  FormatNumber(runner, runnerText);
  char name[] = "qv-spares";
  char flag[sizeof FactoryArgument];
  std::memcpy(flag, FactoryArgument, sizeof flag);
  char* args[] = {name, flag, socketText, runnerText, nullptr};
  ::execve(OwnBinary, args, environ);
  ServeRequests(socket, runner, entry);
}

// Said once per runner: every loop falls back the same way.
void SayFallingBack() {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    DiagnoseRunner("the shepherd factory is gone; loops fork their spares themselves");
  }
}

}  // namespace

void ServeFactoryIfAsked(int argc, char** argv, SpareEntry entry) {
  if (argc != FactoryArgc || std::strcmp(argv[1], FactoryArgument) != 0) {
    return;
  }
  long socket = 0;
  long runner = 0;
  if (!ParseNumber(argv[2], socket) || !ParseNumber(argv[3], runner) || socket > INT32_MAX) {
    ::_exit(1);
  }
  if (::getppid() != static_cast<pid_t>(runner)) {
    ::_exit(0);  // the runner died before its signal could reach us
  }
  ServeRequests(static_cast<int>(socket), static_cast<pid_t>(runner), entry);
}

int ShepherdFactory::Start(SpareEntry entry) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return -errno;
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  const timeval patience{0, ReplyPatienceMicroseconds};
  ::setsockopt(ours.Get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const pid_t runner = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    RunFactory(theirs.Get(), runner, entry);
  }
  if (pid < 0) {
    return -errno;
  }
  const int pidfd = OpenPidfd(pid);
  pidfd_.Reset(pidfd);
  socket_ = std::move(ours);
  if (pidfd < 0) {
    Stop();  // without its pidfd it could not be waited for safely
    return pidfd;
  }
  return 0;
}

pid_t ShepherdFactory::MakeSpare(int spareSocket) {
  if (!Running()) {
    return -ESRCH;
  }
  SpareAnswer reply = 0;
  ssize_t got = -1;
  if (SendSocket(socket_.Get(), spareSocket) == 0) {
    do {
      got = ::recv(socket_.Get(), &reply, sizeof reply, 0);
    } while (got < 0 && errno == EINTR);
  }
  if (got != static_cast<ssize_t>(sizeof reply)) {
    SayFallingBack();
    Stop();
    return -ESRCH;
  }
  return static_cast<pid_t>(reply);  // -errno when the clone failed; the factory itself is well
}

void ShepherdFactory::Stop() {
  socket_.Reset();  // a factory ends when its socket does
  if (!pidfd_.Valid()) {
    return;
  }
  // One that stopped answering is not waiting to read that.
  ::syscall(SYS_pidfd_send_signal, pidfd_.Get(), SIGKILL, nullptr, 0U);
  // ECHILD: the loop's wait for any child took it when it died.
  const int reaped = ReapByPidfd(pidfd_.Get());
  if (reaped < 0 && reaped != -ECHILD) {
    DiagnoseRunner(std::string("cannot reap the shepherd factory: ") + std::strerror(-reaped));
  }
  pidfd_.Reset();
}

}  // namespace qv::runner
