// The operations a host asks of the runner itself (TransferWire.h): the
// transfers' steps are answered at once; a get and a run with options
// become runs, of the runner's own helper or of the command.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Links/LinkAnswers.h"
#include "Links/LinkOperations.h"
#include "Operations/OperationHelpers.h"
#include "Operations/OperationRecords.h"
#include "Runs/RunRequestOptions.h"
#include "TransferWire.h"
#include "Operations/TreeOperations.h"

namespace qv::runner {
namespace {

void AnswerOperation(Link& link, std::uint32_t unit, const std::string& errorRecord) {
  if (!errorRecord.empty()) {
    QueueText(link.out, unit, errorRecord);
  }
  QueueExit(link.out, unit, errorRecord.empty() ? 0 : transfer::OperationFailedExit);
}

void StartOptionRun(Link& link, RunSet& runs, std::uint32_t unit, const std::vector<std::string>& strings);

}  // namespace

void StartRun(Link& link, RunSet& runs, std::uint32_t unit, const std::vector<std::string>& args,
              LaunchSettings settings) {
  if (settings.credentials == nullptr) {
    settings.credentials = &link.runAs;
  }
  runs.Start(link.id, unit, link.UnitOf(unit), args, settings);
}

void ServeOperation(Link& link, RunSet& runs, const HostMessage& message) {
  const std::string& name = message.args[0];
  const std::vector<std::string> rest(message.args.begin() + 1, message.args.end());
  const std::uint32_t unit = message.unit;
  if (name == transfer::OpGet) {
    if (rest.size() != 1 || rest[0].empty()) {
      AnswerOperation(link, unit, ErrorRecord(transfer::FailOption, EINVAL, "get takes one path"));
      return;
    }
    // Read with the rights of whoever this host's runs run as.
    StartRun(link, runs, unit, SendFileCommand(rest[0]), {});
    return;
  }
  if (name == transfer::OpList) {
    if (rest.size() != 1 || rest[0].empty()) {
      AnswerOperation(link, unit, ErrorRecord(transfer::FailOption, EINVAL, "list takes one path"));
      return;
    }
    StartRun(link, runs, unit, ListTreeCommand(rest[0]), {});
    return;
  }
  if (name == transfer::OpRun) {
    StartOptionRun(link, runs, unit, rest);
    return;
  }
  std::string answer;
  int result = 0;
  const bool writes = name == transfer::OpOpen || name == transfer::OpMkdir || name == transfer::OpLink;
  if (writes && link.runAs.change) {
    // The runner writes as itself: a host whose runs take another user's
    // rights gets no file written with the runner's.
    result = Refuse(answer, transfer::FailPath, EPERM, "the guest runner writes files only for hosts that run as it");
  } else if (name == transfer::OpOpen) {
    result = link.transfers.Open(unit, rest, answer);
  } else if (name == transfer::OpMkdir) {
    result = MakeDirectory(rest, answer);
  } else if (name == transfer::OpLink) {
    result = MakeLink(rest, answer);
  } else if (name == transfer::OpStage) {
    result = link.transfers.Stage(unit, rest, answer);
  } else if (name == transfer::OpData) {
    result = link.transfers.Data(unit, rest, answer);
  } else if (name == transfer::OpCommit) {
    result = link.transfers.Commit(unit, rest, answer);
  } else if (name == transfer::OpAbort) {
    result = link.transfers.Abort(unit, rest, answer);
  } else {
    result = Refuse(answer, transfer::FailOption, EINVAL, "unknown operation");
  }
  AnswerOperation(link, unit, result < 0 ? answer : std::string());
}

namespace {

void StartOptionRun(Link& link, RunSet& runs, std::uint32_t unit, const std::vector<std::string>& strings) {
  RunRequestOptions options;
  const std::string malformed = ParseRunRequest(strings, options);
  if (!malformed.empty()) {
    AnswerOperation(link, unit, ErrorRecord(transfer::FailOption, EINVAL, malformed));
    return;
  }
  LaunchSettings settings;
  UniqueFd cwd;
  if (options.cwd) {
    cwd.Reset(::open(options.cwd->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cwd.Valid()) {
      AnswerOperation(link, unit, ErrorRecord(transfer::FailCwd, errno));
      return;
    }
    settings.cwd = cwd.Get();
  }
  Account account;
  // Whoever this host's runs run as, unless --user says otherwise.
  RunCredentials credentials = link.runAs;
  settings.credentials = &credentials;
  if (options.user) {
    if (!FindAccount(*options.user, account)) {
      AnswerOperation(link, unit, ErrorRecord(transfer::FailUser, ENOENT, "no such user in the guest"));
      return;
    }
    if (link.runAs.change && account.uid != link.runAs.uid) {
      AnswerOperation(link, unit,
                      ErrorRecord(transfer::FailUser, EPERM, "this host's runs run as its own user; it cannot switch"));
      return;
    }
    if (!link.runAs.change && ::geteuid() != 0 && account.uid != ::geteuid()) {
      AnswerOperation(link, unit,
                      ErrorRecord(transfer::FailUser, EPERM, "the guest runner is not root, so it cannot switch users"));
      return;
    }
    if (!link.runAs.change && ::geteuid() == 0) {
      credentials.change = true;
      credentials.uid = account.uid;
      credentials.gid = account.gid;
      credentials.groupCount = std::min(account.groups.size(), MaxRunGroups);
      std::copy_n(account.groups.begin(), credentials.groupCount, credentials.groups);
    }
  }
  UniqueFd input;
  if (options.stdinId) {
    std::string problem;
    if (link.transfers.TakeStage(unit, *options.stdinId, input, problem) < 0) {
      AnswerOperation(link, unit, problem);
      return;
    }
    settings.input = input.Get();
  }
  const std::vector<std::string> environment =
      BuildEnvironment(environ, options.user ? &account : nullptr, options.env);
  settings.environment = &environment;
  QueueText(link.out, unit, Record(transfer::RecordOk));
  StartRun(link, runs, unit, options.binary ? SplitOutputCommand(options.argv) : options.argv, settings);
}

}  // namespace
}  // namespace qv::runner
