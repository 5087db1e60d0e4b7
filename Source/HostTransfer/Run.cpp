// A run: plain, through the library as it is, or with options through the
// runner's run operation, whose first answer says whether the options hold.
// Standard input is staged in the guest before the command starts.
#include <cstring>

#include "ChannelCall.h"
#include "GuestStream.h"
#include "Sha256.h"
#include "Operations.h"
#include "TransferWire.h"
#include "Transfers.h"
#include "protocol/WireFormat.h"

namespace qv::host {
namespace {

// ERROR_BUFFER_OVERFLOW: the request would pass MaxMessageBytes.
constexpr std::uint32_t StatusTooLong = 111;

class PlainReceiver final : public TextReceiver {
 public:
  explicit PlainReceiver(const OutputTarget& output) : output_(output) {}
  void OnText(const char* text, std::size_t length) override { output_.Give(0, text, length); }

 private:
  const OutputTarget& output_;
};

// The first text is the runner's record about the options; then the
// command's output, raw (text) or as the answer stream (binary).
class OptionReceiver final : public TextReceiver, public transfer::StreamSink {
 public:
  OptionReceiver(const OutputTarget& output, bool binary) : output_(output), binary_(binary), stream_(*this) {}

  void OnText(const char* text, std::size_t length) override {
    if (!answered_) {
      answered_ = true;
      const std::string_view whole(text, length);
      const std::string_view body = whole.size() >= 3 && whole[0] == transfer::EscapeByte &&
                                            whole[1] == static_cast<char>(transfer::CodeRecord) &&
                                            whole.back() == transfer::RecordEnd
                                        ? whole.substr(2, whole.size() - 3)
                                        : std::string_view();
      if (body == transfer::RecordOk) {
        started_ = true;
      } else if (!ParseErrorRecord(body, error_)) {
        fault_ = "the guest's first answer is no record of its options";
      }
      return;
    }
    if (!started_) {
      fault_ = "the guest sent output after refusing the options";
      return;
    }
    if (!binary_) {
      output_.Give(0, text, length);
      return;
    }
    if (fault_.empty() && !stream_.Feed(reinterpret_cast<const std::uint8_t*>(text), length)) {
      fault_ = "the guest's answer is malformed (" + stream_.Fault() + ")";
    }
  }

  void OnData(int stream, const std::uint8_t* bytes, std::size_t count) override {
    output_.Give(stream, reinterpret_cast<const char*>(bytes), count);
  }
  bool OnRecord(std::string_view) override { return false; }  // a run's output has none

  Result Judge(std::uint32_t exitCode, const std::string& subject) {
    if (fault_.empty() && binary_ && started_ && !stream_.Finish()) {
      fault_ = "the guest's answer is malformed (" + stream_.Fault() + ")";
    }
    if (!fault_.empty()) {
      return Failed(QV_FAILED_PROTOCOL, "run of " + subject + ": " + fault_);
    }
    if (!answered_) {
      return Failed(QV_FAILED_PROTOCOL, "run of " + subject + ": the guest said nothing of its options");
    }
    if (!started_) {
      if (exitCode != transfer::OperationFailedExit) {
        return Failed(QV_FAILED_PROTOCOL, "run of " + subject + ": the guest refused with exit code " +
                                              std::to_string(exitCode));
      }
      return Refused();
    }
    return Succeeded();
  }

  const GuestError& Error() const { return error_; }

 private:
  static Result Refused() {
    Result refused;
    refused.outcome = QV_FAILED_OPTION;
    return refused;
  }

  const OutputTarget& output_;
  bool binary_;
  transfer::GuestStream stream_;
  GuestError error_;
  std::string fault_;
  bool answered_ = false;
  bool started_ = false;
};

bool HasOptions(const QvRunOptions* options) {
  return options != nullptr && (options->envCount > 0 || options->cwd != nullptr || options->user != nullptr ||
                                options->useStdin != 0 || options->binary != 0);
}

// Stages the command's standard input in the guest: its transfer's number.
Result StageInput(void* channel, std::uint32_t unit, const QvRunOptions& options, std::uint32_t& id) {
  id = NextTransferId();
  const std::string subject = "standard input";
  Result step = Step(channel, unit, {std::string(transfer::OpStage), std::to_string(id)}, subject);
  if (!step.Ok()) {
    return step;
  }
  transfer::Sha256 hash;
  DataSender sender(channel, unit, id, subject);
  hash.Update(options.stdinBytes, options.stdinCount);
  step = sender.Send(static_cast<const std::uint8_t*>(options.stdinBytes), options.stdinCount);
  if (step.Ok()) {
    step = Step(channel, unit,
                {std::string(transfer::OpCommit), std::to_string(id), std::to_string(options.stdinCount),
                 hash.FinishHex()},
                subject);
  }
  if (!step.Ok()) {
    AbortTransfer(channel, unit, id);
  }
  return step;
}

// What a refusal of the options was about, for its message.
std::string RefusalSubject(const GuestError& error, const QvRunOptions& options) {
  if (error.what == transfer::FailCwd && options.cwd != nullptr) {
    return "working directory " + Printable(options.cwd) + " in the guest";
  }
  if (error.what == transfer::FailUser && options.user != nullptr) {
    return "user " + Printable(options.user) + " in the guest";
  }
  return "the run's options";
}

}  // namespace

Result RunCommand(void* channel, std::uint32_t unit, const std::vector<std::string>& argv,
                  const QvRunOptions* options, const OutputTarget& output, std::uint32_t& exitCode) {
  if (argv.empty() || argv[0].empty()) {
    return Failed(QV_FAILED_USAGE, "a run needs a program");
  }
  if (argv[0][0] == transfer::OperationMarker) {
    return Failed(QV_FAILED_USAGE, "program " + Printable(argv[0]) +
                                       " starts with byte 0x01, which names the guest runner's own operations");
  }
  const std::string subject = Printable(argv[0]);
  if (!HasOptions(options)) {
    PlainReceiver receiver(output);
    const std::uint32_t status = CallRunner(channel, unit, argv, receiver, exitCode);
    return status == 0 ? Succeeded() : LinkFailed(status, "run of " + subject);
  }
  std::vector<std::string> request{std::string(transfer::OpRun)};
  for (std::size_t i = 0; i < options->envCount; ++i) {
    if (options->env[i] == nullptr) {
      return Failed(QV_FAILED_USAGE, "a null environment entry");
    }
    request.push_back(std::string(transfer::RunOptionEnv) + options->env[i]);
  }
  if (options->cwd != nullptr) {
    request.push_back(std::string(transfer::RunOptionCwd) + options->cwd);
  }
  if (options->user != nullptr) {
    request.push_back(std::string(transfer::RunOptionUser) + options->user);
  }
  if (options->binary != 0) {
    request.emplace_back(transfer::RunOptionBinary);
  }
  std::uint32_t stageId = 0;
  if (options->useStdin != 0) {
    if (options->stdinBytes == nullptr && options->stdinCount > 0) {
      return Failed(QV_FAILED_USAGE, "standard input of a size but no bytes");
    }
    if (options->stdinCount > transfer::MaxStageBytes) {
      return Failed(QV_FAILED_LIMIT, "standard input of " + std::to_string(options->stdinCount) +
                                         " bytes is more than the guest runner takes (" +
                                         std::to_string(transfer::MaxStageBytes) + ")");
    }
    Result staged = StageInput(channel, unit, *options, stageId);
    if (!staged.Ok()) {
      return staged;
    }
    request.push_back(std::string(transfer::RunOptionStdin) + std::to_string(stageId));
  }
  request.emplace_back();
  request.insert(request.end(), argv.begin(), argv.end());
  OptionReceiver receiver(output, options->binary != 0);
  const std::uint32_t status = CallRunner(channel, unit, request, receiver, exitCode);
  if (status != 0) {
    if (options->useStdin != 0) {
      AbortTransfer(channel, unit, stageId);
    }
    if (status == StatusTooLong) {
      return Failed(QV_FAILED_USAGE, "run of " + subject + ": the command line with its options is longer than a "
                                     "request holds (" + std::to_string(MaxMessageBytes) + " bytes)");
    }
    return LinkFailed(status, "run of " + subject);
  }
  Result result = receiver.Judge(exitCode, subject);
  if (result.outcome == QV_FAILED_OPTION) {
    if (options->useStdin != 0) {
      AbortTransfer(channel, unit, stageId);
    }
    result = FromGuestError(receiver.Error(), RefusalSubject(receiver.Error(), *options));
  }
  return result;
}

}  // namespace qv::host
