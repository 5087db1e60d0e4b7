#include "Containment/GroupProbe.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Base/Diagnostics.h"
#include "Containment/CloneIntoGroup.h"

namespace qv::runner {
namespace {

// Moves a throwaway child into the group; 0 or -errno.
int MoveChildInto(const RunGroup& probe) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool moved = ::write(probe.procs.Get(), "0", 1) == 1;
    ::_exit(moved ? 0 : errno);
  }
  if (child < 0) {
    return -errno;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) {
    return -EPERM;
  }
  return -WEXITSTATUS(status);
}

[[noreturn]] void ExitAtOnce(void* /*unused*/) { ::_exit(0); }

// Whether the kernel starts a child in the group open at `dir` (5.7 and
// later, where the group's type allows it), tried once on a child that
// exits at once.
bool StartsChildrenIn(int dir) {
  alignas(64) static unsigned char stack[4096];
  int pidfd = -1;
  const pid_t child = CloneIntoGroup(dir, pidfd, ExitAtOnce, nullptr, stack, sizeof stack);
  const UniqueFd exit(pidfd);
  if (child < 0) {
    return false;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int Failed(int error, const std::string& step) {
  DiagnoseRunner(step + ": " + std::strerror(-error));
  return error;
}

}  // namespace

int ProbeRunGroup(RunGroupRecipe& recipe, RunGroup& probe) {
  // A child started in the group proves it as well as a child moved there,
  // at the price of no copy of this process (a fork costs milliseconds in
  // an emulated guest, where a runner starts for every port at boot), so
  // that is tried first where the build can.
  if (::access((probe.path + "/cgroup.kill").c_str(), W_OK) != 0) {
    return Failed(-errno, "cannot use " + probe.path + "/cgroup.kill");
  }
  if (recipe.cloneInto && !StartsChildrenIn(probe.dir.Get())) {
    recipe.cloneInto = false;
    probe.dir.Reset();
    const int opened = OpenRunGroupEntry(recipe, probe);
    if (opened != 0) {
      return Failed(opened, "cannot open " + probe.path + "/cgroup.procs");
    }
  }
  const int moved = recipe.cloneInto ? 0 : MoveChildInto(probe);
  if (moved != 0) {
    return Failed(moved, "cannot move a process into " + probe.path);
  }
  return 0;
}

}  // namespace qv::runner
