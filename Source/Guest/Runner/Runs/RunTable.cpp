#include "Runs/RunTable.h"

#include "Launch/CommandSpawn.h"
#include "Launch/StartSeam.h"

namespace qv::runner {

Launched LaunchCommand(ProcessGroups& groups, RunSpares& spares, const std::vector<std::string>& args,
                       UnitKey unit, const LaunchSettings& settings) {
  Launched launched;
  if (groups.RunsInGroups()) {
    RunGroup group = groups.Cgroups().TakeRunGroup();
    if (group.Valid()) {
      const std::uint64_t key = groups.AddGroupRun(unit, group);
      SpawnedCommand command = SpawnInGroup(args, group, settings);
      if (command.pid < 0) {
        launched.error = command.error;
        // Forgotten before the group can serve another unit's run; not
        // kept when a kill came while the start failed.
        const bool killed = groups.ForgetGroupRun(key);
        groups.Cgroups().GiveBack(std::move(group), false, killed);
        return launched;
      }
      AtStartSeam();
      groups.GroupRunStarted(key);
      launched.groupKey = key;
      launched.group = std::move(group);
      launched.pid = command.pid;
      launched.output = std::move(command.output);
      launched.exitWatch = std::move(command.status);
      return launched;
    }
    // No group now (out of memory, a limit on groups): a shepherd holds it.
  }
  const std::uint64_t ticket = groups.ExpectShepherd(unit);
  SpawnedCommand command = SpawnCommand(args, &spares.shepherd, settings);
  launched.error = command.error;
  if (command.pid < 0) {
    groups.ForgetExpected(ticket);
    return launched;
  }
  AtStartSeam();
  // Only this thread reaps it, so it cannot be reaped before it is known.
  groups.ShepherdStarted(ticket, command.pid);
  launched.pid = command.pid;
  launched.output = std::move(command.output);
  launched.exitWatch = std::move(command.status);
  return launched;
}

Run& RunTable::Add(EpollSet& epoll, std::uint64_t linkId, std::uint32_t unit, Launched&& command) {
  const std::uint64_t id = nextId_++;
  Run& run = runs_[id];
  run.id = id;
  run.linkId = linkId;
  run.unit = unit;
  run.pid = command.pid;
  run.output = std::move(command.output);
  run.exitWatch = std::move(command.exitWatch);
  run.groupKey = command.groupKey;
  run.group = std::move(command.group);
  run.outputInterest.Init(epoll, run.output.Get(), Token(RunSource::Output, id));
  run.exitInterest.Init(epoll, run.exitWatch.Get(), Token(RunSource::Exit, id));
  run.exitInterest.Want(EPOLLIN);
  byPid_[run.pid] = id;
  return run;
}

Run* RunTable::Find(std::uint64_t id) {
  auto found = runs_.find(id);
  return found == runs_.end() ? nullptr : &found->second;
}

Run* RunTable::FindByPid(pid_t pid) {
  auto found = byPid_.find(pid);
  return found == byPid_.end() ? nullptr : Find(found->second);
}

std::vector<std::uint64_t> RunTable::Ids() const {
  std::vector<std::uint64_t> ids;
  ids.reserve(runs_.size());
  for (const auto& entry : runs_) {
    ids.push_back(entry.first);
  }
  return ids;
}

void RunTable::ForgetPid(Run& run) {
  auto mapped = byPid_.find(run.pid);
  if (mapped != byPid_.end() && mapped->second == run.id) {
    byPid_.erase(mapped);
  }
}

void RunTable::Forget(Run& run) {
  ForgetPid(run);
  runs_.erase(run.id);
}

}  // namespace qv::runner
