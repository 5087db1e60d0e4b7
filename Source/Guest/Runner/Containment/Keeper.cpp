#include "Containment/Keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "Base/Diagnostics.h"
#include "Base/Pidfd.h"
#include "CloseDescriptors.h"
#include "Containment/GroupTree.h"

namespace qv::runner {
namespace {

constexpr const char* KeeperName = "qv-keeper";
// How long the keeper waits for a killed tree to be gone before it removes
// the groups (SIGKILL is quick; a process in uninterruptible sleep is not).
constexpr int KeeperGraceMilliseconds = 5000;

// Reads until every copy of the runner's end of its pipe is closed, then
// ends every run the runner left and removes the groups.
[[noreturn]] void RunKeeper(int watch, const char* group) {
  ::prctl(PR_SET_NAME, KeeperName);
  // A terminal's Ctrl-C or a signal to the runner's process group must not
  // take it before the runner: it leaves on its own once the runner has.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    ::sigaction(number, &ignore, nullptr);
  }
  link::CloseAllBut(0, &watch, 1);
  char byte = 0;
  while (::read(watch, &byte, 1) != 0 && errno == EINTR) {
  }
  // Nobody is left to tell a failure to: whatever stays is removed by the
  // next runner's sweep (CgroupMount.h).
  (void)KillGroupAt(group);
  (void)AwaitGroupEmptyAt(group, KeeperGraceMilliseconds);
  (void)RemoveGroupTree(group);
  ::_exit(0);
}

}  // namespace

int Keeper::Start(const std::string& group) {
  group_ = group;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return -errno;
  }
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  const char* path = group_.c_str();  // the child's copy of this memory stays put
  const pid_t keeper = ::fork();
  if (keeper < 0) {
    return -errno;
  }
  if (keeper == 0) {
    RunKeeper(readEnd.Get(), path);
  }
  // Its number stays its own until the main thread reaps it.
  const int pidfd = OpenPidfd(keeper);
  if (pidfd < 0) {
    DiagnoseRunner(std::string("cannot watch the keeper (pidfd_open): ") + std::strerror(-pidfd) +
                   "; a run that kills it goes unnoticed");
  } else {
    exit_.Reset(pidfd);
  }
  watch_ = std::move(writeEnd);  // the old keeper's pipe, if any, closes here
  return 0;
}

bool Keeper::Ended() const {
  if (!exit_.Valid()) {
    return false;
  }
  pollfd ended{exit_.Get(), POLLIN, 0};
  return ::poll(&ended, 1, 0) == 1;
}

void Keeper::Release() {
  watch_.Reset();
  exit_.Reset();
}

}  // namespace qv::runner
