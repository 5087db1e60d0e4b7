#include "TransferCommands.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ExitCodes.h"
#include "Report.h"
#include "RunWatch.h"
#include "Session.h"
#include "TransferExitCodes.h"
#include "TransferProgress.h"
#include "exports/VMCommand.h"
#include "qv/VMTransfer.h"

namespace vmcommand {
namespace {

constexpr std::size_t StdinChunk = std::size_t{64} * 1024;
// What the guest runner takes as one command's standard input.
constexpr std::size_t StdinLimit = std::size_t{64} * 1024 * 1024;
constexpr std::uint32_t LargestExitStatus = 255;

int ExitFor(int outcome) {
  switch (outcome) {
    case QV_OK:
      return ExitSuccess;
    case QV_FAILED_REMOTE:
      return ExitRemoteFile;
    case QV_FAILED_LOCAL:
      return ExitLocalFile;
    case QV_FAILED_INTEGRITY:
    case QV_FAILED_PROTOCOL:
      return ExitIntegrity;
    case QV_FAILED_LIMIT:
      return ExitGuestLimit;
    case QV_FAILED_OPTION:
      return ExitRunRefused;
    case QV_FAILED_USAGE:
      return ExitUsage;
    case QV_FAILED_CANCELLED:
      return ExitBySignal(SIGINT);
    default:
      return ExitFailed;
  }
}

// The session and the watch every command here starts with.
bool Begin(const Options& options, Session& session) {
  BlockRunSignals();
  if (!Attach(options, true, session)) {
    return false;
  }
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}

int Conclude(int outcome, const QvFailure& failure, int signal, bool timedOut) {
  if (timedOut) {
    return ExitTimedOut;
  }
  if (signal != 0) {
    if (outcome != QV_OK) {
      Report(SignalText(signal) + "; the kill was sent and the destination is as it was");
    }
    return ExitBySignal(signal);
  }
  if (outcome != QV_OK) {
    Report(failure.message);
  }
  return ExitFor(outcome);
}

// Where a run's output goes: text and standard output to ours, standard
// error to ours. A failed write kills the command, as for a plain run.
struct RunOutput {
  void* channel = nullptr;
  std::uint32_t unit = 0;
  int error = 0;
};

void WriteOutput(void* context, int stream, const char* bytes, std::size_t count) {
  auto* output = static_cast<RunOutput*>(context);
  if (output->error != 0) {
    return;
  }
  std::FILE* to = stream == 2 ? stderr : stdout;
  if (std::fwrite(bytes, 1, count, to) == count && std::fflush(to) == 0) {
    return;
  }
  output->error = errno != 0 ? errno : EIO;
  CommandKill(output->channel, output->unit);
}

bool ReadStdin(std::vector<char>& input) {
  for (;;) {
    const std::size_t at = input.size();
    input.resize(at + StdinChunk);
    const ssize_t got = ::read(STDIN_FILENO, input.data() + at, StdinChunk);
    if (got < 0 && errno == EINTR) {
      input.resize(at);
      continue;
    }
    if (got < 0) {
      Report(std::string("cannot read standard input: ") + std::strerror(errno));
      return false;
    }
    input.resize(at + static_cast<std::size_t>(got));
    if (got == 0) {
      return true;
    }
    if (input.size() > StdinLimit) {
      Report("standard input is longer than the guest runner takes for a command (64 MiB); copy it with put instead");
      return false;
    }
  }
}

// A file's copy, either way: from and to as given on the command line.
using FileCopy = int (*)(void* channel, std::uint32_t unit, const TransferOptions& transfer, void* progress,
                         QvFailure* failure);
// A tree's copy: QvPutTree and QvGetTree take the same arguments.
using TreeCopy = int (*)(void* channel, std::uint32_t unit, const char* from, const char* to, QvProgress progress,
                         QvNotice notice, void* context, QvFailure* failure);

int PutFile(void* channel, std::uint32_t unit, const TransferOptions& transfer, void* progress, QvFailure* failure) {
  const std::int32_t mode = transfer.mode ? static_cast<std::int32_t>(std::stoul(*transfer.mode, nullptr, 8)) : -1;
  return QvPut(channel, unit, transfer.from.c_str(), transfer.to.c_str(), mode, TransferProgress::Tell, progress,
               failure);
}

int GetFile(void* channel, std::uint32_t unit, const TransferOptions& transfer, void* progress, QvFailure* failure) {
  return QvGet(channel, unit, transfer.from.c_str(), transfer.to.c_str(), TransferProgress::Tell, progress, failure);
}

// What tells a put from a get; the rest of their shape is Copy's.
struct CopyWay {
  const char* verb;           // the progress line's first word
  const std::string& remote;  // the guest's path, named on the progress line
  const char* refusal;        // why these options are wrong together, or nullptr
  FileCopy file;
  TreeCopy tree;
};

// Attaches, refuses options that do not go together, and copies under the
// watch that turns a signal into a kill, with a progress line.
int Copy(const Options& options, const CopyWay& way) {
  Session session;
  if (!Begin(options, session)) {
    return ExitFailed;
  }
  if (way.refusal != nullptr) {
    Report(way.refusal);
    return ExitUsage;
  }
  const TransferOptions& transfer = options.transfer;
  QvFailure failure{};
  int outcome = QV_OK;
  int signal = 0;
  {
    TransferProgress progress(std::string(way.verb) + " " + way.remote, transfer.quiet);
    RunWatch watch(session.channel, options.unit, std::nullopt, session.local.get());
    outcome = transfer.recursive
                  ? way.tree(session.channel, options.unit, transfer.from.c_str(), transfer.to.c_str(),
                             TransferProgress::Tell, TransferProgress::Notice, &progress, &failure)
                  : way.file(session.channel, options.unit, transfer, &progress, &failure);
    watch.Finish();
    signal = watch.SignalThatStopped(outcome == QV_OK);
  }
  return Conclude(outcome, failure, signal, false);
}

}  // namespace

int PutCommand(const Options& options) {
  const TransferOptions& transfer = options.transfer;
  const bool refused = transfer.recursive && (transfer.mode || transfer.from == "-");
  return Copy(options, {"put", transfer.to,
                        refused ? "put -r copies a directory: it takes neither --mode nor - for standard input"
                                : nullptr,
                        PutFile, QvPutTree});
}

int GetCommand(const Options& options) {
  const TransferOptions& transfer = options.transfer;
  const bool refused = transfer.recursive && transfer.to == "-";
  return Copy(options, {"get", transfer.from,
                        refused ? "get -r copies a directory: it takes no - for standard output" : nullptr, GetFile,
                        QvGetTree});
}

int RunWithOptionsCommand(const Options& options) {
  const TransferOptions& transfer = options.transfer;
  std::vector<char> input;
  if (transfer.stdinInput && !ReadStdin(input)) {
    return ExitFailed;
  }
  Session session;
  if (!Begin(options, session)) {
    return ExitFailed;
  }
  std::vector<const char*> argv;
  for (const std::string& arg : options.command) {
    argv.push_back(arg.c_str());
  }
  std::vector<const char*> env;
  for (const std::string& assignment : transfer.env) {
    env.push_back(assignment.c_str());
  }
  QvRunOptions runOptions{};
  runOptions.env = env.data();
  runOptions.envCount = env.size();
  runOptions.cwd = transfer.cwd ? transfer.cwd->c_str() : nullptr;
  runOptions.user = transfer.user ? transfer.user->c_str() : nullptr;
  runOptions.useStdin = transfer.stdinInput ? 1 : 0;
  runOptions.stdinBytes = input.data();
  runOptions.stdinCount = input.size();
  runOptions.binary = transfer.binary ? 1 : 0;
  RunOutput output{session.channel, options.unit, 0};
  QvFailure failure{};
  std::uint32_t exitCode = 0;
  int outcome = QV_OK;
  int signal = 0;
  bool timedOut = false;
  {
    RunWatch watch(session.channel, options.unit, options.timeoutSeconds, session.local.get());
    outcome = QvRun(session.channel, options.unit, static_cast<int>(argv.size()), argv.data(), &runOptions,
                    WriteOutput, &output, &exitCode, &failure);
    watch.Finish();
    signal = watch.Signal(exitCode);
    timedOut = watch.TimedOut(exitCode);
  }
  if (outcome != QV_OK || signal != 0 || timedOut) {
    return Conclude(outcome, failure, signal, timedOut);
  }
  if (output.error == EPIPE) {
    return ExitOutputClosed;
  }
  if (output.error != 0) {
    Report(std::string("cannot write the output: ") + std::strerror(output.error));
    return ExitFailed;
  }
  if (options.verbose) {
    Report("the command ended with exit code " + std::to_string(exitCode));
  }
  return static_cast<int>(exitCode > LargestExitStatus ? LargestExitStatus : exitCode);
}

}  // namespace vmcommand
