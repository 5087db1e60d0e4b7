#include "Operations.h"

#include <unistd.h>

#include <atomic>

#include "ByteEscape.h"
#include "ChannelCall.h"
#include "GuestStream.h"
#include "TransferWire.h"
#include "protocol/WireFormat.h"

namespace qv::host {
namespace {

// Reads a step's answer: records only.
class StepAnswer final : public TextReceiver, public transfer::StreamSink {
 public:
  StepAnswer() : stream_(*this) {}
  void OnText(const char* text, std::size_t length) override {
    stream_.Feed(reinterpret_cast<const std::uint8_t*>(text), length);
  }
  void OnData(int, const std::uint8_t*, std::size_t count) override { unexpected_ += count; }
  bool OnRecord(std::string_view record) override {
    if (!errored_ && ParseErrorRecord(record, error_)) {
      errored_ = true;
      return true;
    }
    unexpected_ += record.size();
    return true;
  }
  Result Judge(std::uint32_t exitCode, const std::string& subject) {
    if (!stream_.Finish()) {
      return Failed(QV_FAILED_PROTOCOL, subject + ": the guest's answer is malformed (" + stream_.Fault() + ")");
    }
    if (errored_ && exitCode == transfer::OperationFailedExit) {
      return FromGuestError(error_, subject);
    }
    if (errored_ || unexpected_ != 0 || exitCode != 0) {
      return Failed(QV_FAILED_PROTOCOL, subject + ": the guest answered with exit code " + std::to_string(exitCode) +
                                            (unexpected_ != 0 ? " and output no step has" : ""));
    }
    return Succeeded();
  }

 private:
  transfer::GuestStream stream_;
  GuestError error_;
  bool errored_ = false;
  std::size_t unexpected_ = 0;
};

}  // namespace

std::uint32_t NextTransferId() {
  static std::atomic<std::uint32_t> next{static_cast<std::uint32_t>(::getpid()) << 8};
  return next.fetch_add(1, std::memory_order_relaxed);
}

Result Step(void* channel, std::uint32_t unit, const std::vector<std::string>& argv, const std::string& subject) {
  StepAnswer answer;
  std::uint32_t exitCode = 0;
  const std::uint32_t status = CallRunner(channel, unit, argv, answer, exitCode);
  if (status != 0) {
    return LinkFailed(status, subject);
  }
  return answer.Judge(exitCode, subject);
}

DataSender::DataSender(void* channel, std::uint32_t unit, std::uint32_t id, const std::string& subject)
    : channel_(channel), unit_(unit), id_(std::to_string(id)), subject_(subject) {
  // The request: its fixed words, then three strings with their NULs.
  room_ = MaxMessageBytes - RunMessageMinBytes - (transfer::OpData.size() + 1) - (id_.size() + 1) - 1;
  argv_ = {std::string(transfer::OpData), id_, std::string()};
  argv_[2].reserve(room_);
}

Result DataSender::Send(const std::uint8_t* bytes, std::size_t count) {
  std::string& escaped = argv_[2];
  while (count > 0) {
    escaped.resize(room_);
    std::size_t consumed = 0;
    const std::size_t written =
        transfer::EscapeSome(bytes, count, reinterpret_cast<std::uint8_t*>(escaped.data()), room_, consumed);
    escaped.resize(written);
    Result sent = Step(channel_, unit_, argv_, subject_);
    if (!sent.Ok()) {
      return sent;
    }
    bytes += consumed;
    count -= consumed;
  }
  return Succeeded();
}

Result DataSender::SendEscaped(std::string& escaped) {
  argv_[2].swap(escaped);
  Result sent = Step(channel_, unit_, argv_, subject_);
  argv_[2].swap(escaped);
  return sent;
}

void AbortTransfer(void* channel, std::uint32_t unit, std::uint32_t id) {
  (void)Step(channel, unit, {std::string(transfer::OpAbort), std::to_string(id)}, {});
}

}  // namespace qv::host
