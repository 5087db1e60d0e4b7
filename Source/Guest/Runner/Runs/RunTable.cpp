#include "Runs/RunTable.h"

namespace qv::runner {

int RunTable::Launch(ProcessGroups& groups, const std::vector<std::string>& args, UnitKey unit,
                     const LaunchSettings& settings, Launched& launched) {
  if (!launcher_.has_value()) {
    launcher_.emplace(groups);
  }
  return launcher_->Start(args, unit, settings, launched);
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
