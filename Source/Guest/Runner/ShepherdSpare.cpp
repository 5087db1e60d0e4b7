#include "ShepherdSpare.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "Shepherd.h"

namespace qv::runner {
namespace {

// The request: three counts (arguments, candidates, 1 with a group), then
// NUL-terminated strings: the group's path and cgroup.kill path when it has
// one, the candidates, the arguments. Its descriptors: output, status, and
// cgroup.procs with a group.
struct RequestHead {
  std::uint32_t args = 0;
  std::uint32_t candidates = 0;
  std::uint32_t hasGroup = 0;
};
constexpr int MaxRequestDescriptors = 3;
// waitid's P_PIDFD (Linux 5.4), which glibc's idtype_t may not name yet.
constexpr int WaitByPidfd = 3;
constexpr std::size_t MaxRequestStrings = MaxSpareRequestBytes / 2;

// In the forked spare: waits for its run and becomes its shepherd. Only
// async-signal-safe calls; its buffers are static, in its own copy.
[[noreturn]] void RunSpare(int socket, pid_t runner) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // idle, it has nothing to clean up
  if (::getppid() != runner) {
    ::_exit(0);
  }
  // Links, listeners and other runs' pipes must not stay open in it.
  if (socket > 3) {
    ::syscall(SYS_close_range, 3U, static_cast<unsigned>(socket) - 1, 0U);
  }
  ::syscall(SYS_close_range, static_cast<unsigned>(socket) + 1, ~0U, 0U);

  static char bytes[MaxSpareRequestBytes];
  static char* strings[MaxRequestStrings + 1];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxRequestDescriptors)];
  iovec part{bytes, sizeof bytes};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    ::_exit(0);  // the runner closed: no run came
  }
  int fds[MaxRequestDescriptors] = {-1, -1, -1};
  int fdCount = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count && fdCount < MaxRequestDescriptors; ++i) {
        std::memcpy(&fds[fdCount++], CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      }
    }
  }
  RequestHead head;
  if (static_cast<std::size_t>(got) < sizeof head || fdCount < 2) {
    ::_exit(1);
  }
  std::memcpy(&head, bytes, sizeof head);
  // Split the strings, each ending in NUL inside what arrived.
  std::size_t count = 0;
  std::size_t at = sizeof head;
  while (at < static_cast<std::size_t>(got) && count < MaxRequestStrings) {
    strings[count++] = bytes + at;
    while (at < static_cast<std::size_t>(got) && bytes[at] != '\0') {
      ++at;
    }
    if (at == static_cast<std::size_t>(got)) {
      ::_exit(1);  // unterminated
    }
    ++at;
  }
  const std::size_t groupStrings = head.hasGroup != 0 ? 2 : 0;
  if (head.args == 0 || count != groupStrings + head.candidates + head.args ||
      (head.hasGroup != 0 && fdCount < 3)) {
    ::_exit(1);
  }
  // Each list ends in a null pointer: the slot after the candidates is the
  // first argument, so the arguments move up by one.
  char** candidates = strings + groupStrings;
  char** args = candidates + head.candidates;
  for (std::size_t i = head.args; i > 0; --i) {
    args[i] = args[i - 1];
  }
  args[0] = nullptr;
  ShepherdPlan plan;
  plan.candidates = candidates;
  plan.argv = args + 1;
  plan.envp = environ;
  plan.output = fds[0];
  plan.status = fds[1];
  if (head.hasGroup != 0) {
    plan.groupPath = strings[0];
    plan.groupKillPath = strings[1];
    plan.groupProcs = fds[2];
  }
  plan.runner = runner;
  RunShepherd(plan);
}

}  // namespace

bool ShepherdSpare::Ensure() {
  if (socket_.Valid()) {
    return true;
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return false;
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  const pid_t runner = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ours.Reset();
    RunSpare(theirs.Get(), runner);
  }
  if (pid < 0) {
    return false;
  }
  pid_ = pid;
  pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  socket_ = std::move(ours);
  return true;
}

pid_t ShepherdSpare::Hand(const std::vector<std::string>& candidates, const std::vector<std::string>& args,
                          const std::string& groupPath, const std::string& groupKillPath, int output,
                          int status, int groupProcs) {
  if (!socket_.Valid() || !pidfd_.Valid()) {
    Discard();
    return -1;
  }
  static thread_local std::string request;
  request.clear();
  RequestHead head;
  head.args = static_cast<std::uint32_t>(args.size());
  head.candidates = static_cast<std::uint32_t>(candidates.size());
  head.hasGroup = groupProcs >= 0 ? 1 : 0;
  request.append(reinterpret_cast<const char*>(&head), sizeof head);
  auto add = [](const std::string& text) {
    request.append(text);
    request.push_back('\0');
  };
  if (head.hasGroup != 0) {
    add(groupPath);
    add(groupKillPath);
  }
  for (const std::string& text : candidates) {
    add(text);
  }
  for (const std::string& text : args) {
    add(text);
  }
  // A string with a NUL inside would split differently over there.
  std::size_t strings = 0;
  for (char c : request.substr(sizeof head)) {
    strings += c == '\0' ? 1 : 0;
  }
  if (request.size() > MaxSpareRequestBytes || strings != head.args + head.candidates + 2 * head.hasGroup) {
    return -1;  // the spare stays for the next run
  }
  const int fds[MaxRequestDescriptors] = {output, status, groupProcs};
  const int fdCount = head.hasGroup != 0 ? 3 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxRequestDescriptors)] = {};
  iovec part{request.data(), request.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
  std::memcpy(CMSG_DATA(header), fds, sizeof(int) * fdCount);
  ssize_t sent;
  do {
    sent = ::sendmsg(socket_.Get(), &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(request.size())) {
    Discard();  // it died idle
    return -1;
  }
  // It is the run's shepherd now, reaped as such.
  const pid_t pid = pid_;
  pid_ = -1;
  socket_.Reset();
  pidfd_.Reset();
  return pid;
}

void ShepherdSpare::Discard() {
  if (pid_ < 0) {
    socket_.Reset();
    pidfd_.Reset();
    return;
  }
  socket_.Reset();  // an idle spare ends when its socket does
  if (pidfd_.Valid()) {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(WaitByPidfd), static_cast<id_t>(pidfd_.Get()), &info,
                    WEXITED | __WNOTHREAD) < 0 &&
           errno == EINTR) {
    }
  }
  pidfd_.Reset();
  pid_ = -1;
}

}  // namespace qv::runner
