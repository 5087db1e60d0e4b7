#include "Containment/ProcessLimits.h"

#include <cerrno>
#include <cstring>

#include "Base/Diagnostics.h"
#include "Containment/GroupFiles.h"

namespace qv::runner {
namespace {

constexpr const char* PidsController = "pids";

int Refused(int error, bool tell, const std::string& why) {
  if (tell) {
    DiagnoseRunner("runs get no process limit of their own (" + why + ")");
  }
  return error;
}

int EnableBelow(const std::string& group, bool tell) {
  const int result = WriteGroupFile(group + "/cgroup.subtree_control", std::string("+") + PidsController);
  if (result != 0) {
    return Refused(result, tell, "cannot enable pids in " + group + ": " + std::strerror(-result));
  }
  return 0;
}

}  // namespace

int EnableProcessLimits(const ParentGroup& parent, const std::string& runnerGroup, bool tell) {
  // The runner's group offers pids to its run groups only once its parent
  // enables it below itself; a parent with processes of its own (other
  // than the root) must not. The kernel takes the write there (pids is a
  // threaded controller), but such a group becomes a thread root, and no
  // process can then enter any group below it (EOPNOTSUPP): under a
  // systemd unit, whose group holds the runner, every run would lose its
  // group. Then no run gets a limit.
  if (!HasController(runnerGroup, PidsController)) {
    if (!HasController(parent.path, PidsController)) {
      return Refused(-ENOENT, tell, "no pids controller in " + parent.path);
    }
    if (!parent.isRoot && HasOwnProcesses(parent.path)) {
      return Refused(-EBUSY, tell, parent.path + " holds processes of its own");
    }
    const int result = EnableBelow(parent.path, tell);
    if (result != 0) {
      return result;
    }
  }
  return EnableBelow(runnerGroup, tell);
}

}  // namespace qv::runner
