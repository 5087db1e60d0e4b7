// The host's reading of a get's answer (TransferWire.h): every claim of
// the guest checked as it comes (data only after the file's record, on
// standard output, never more than announced, the hash last), the bytes
// written to a descriptor and hashed, both on threads of their own (the
// pipeline's hash and consumer) so that the receiving thread only decodes;
// Judge gives the verdict once the run has ended. Apart from Get.cpp so
// that the fuzzer drives it as get does.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "ChannelCall.h"
#include "GuestStream.h"
#include "HashPipeline.h"
#include "Result.h"
#include "TransferWire.h"
#include "Transfers.h"
#include "exports/VMCommand.h"

namespace qv::host {

// Every byte of `count` written to fd, through EINTR: 0, or -errno.
inline int WriteWhole(int fd, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t put = ::write(fd, bytes, count);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put < 0) {
      return -errno;
    }
    bytes += put;
    count -= static_cast<std::size_t>(put);
  }
  return 0;
}

// Progress is told at most every this many bytes.
inline constexpr std::uint64_t ProgressStep = std::uint64_t{4} << 20;

inline bool ParseNumber(std::string_view text, int base, std::uint64_t& value) {
  if (text.empty() || text.size() > 20) {
    return false;
  }
  std::uint64_t total = 0;
  for (char c : text) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : -1;
    if (digit < 0 || digit >= base) {
      return false;
    }
    if (total > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
      return false;
    }
    total = total * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  value = total;
  return true;
}

class FileReceiver final : public TextReceiver, public transfer::StreamSink {
 public:
  FileReceiver(void* channel, std::uint32_t unit, int fd, const Progress& progress)
      : channel_(channel),
        unit_(unit),
        progress_(progress),
        stream_(*this),
        hash_(transfer::WriteShape,
              [fd](const std::uint8_t* bytes, std::size_t count) { return WriteWhole(fd, bytes, count); }) {}

  void OnText(const char* text, std::size_t length) override {
    if (!stopped_ && !stream_.Feed(reinterpret_cast<const std::uint8_t*>(text), length)) {
      Stop(stream_.Fault().empty() ? std::string() : "the guest's answer is malformed (" + stream_.Fault() + ")");
    }
  }

  void OnData(int stream, const std::uint8_t* bytes, std::size_t count) override {
    if (stopped_) {
      return;
    }
    if (!announced_ || hashed_ || stream != transfer::StreamStdout) {
      Stop("the guest sent data outside the file");
      return;
    }
    if (count > size_ - received_) {
      Stop("the guest sent more bytes than the file's size it announced");
      return;
    }
    received_ += count;
    if (bytes == hash_.Space()) {
      hash_.Grow(count);  // decoded in place (DataRoom), within its room
      count = 0;
    }
    while (count > 0) {
      const std::size_t take = count < hash_.Room() ? count : hash_.Room();
      std::memcpy(hash_.Space(), bytes, take);
      hash_.Grow(take);
      bytes += take;
      count -= take;
      if (hash_.Room() == 0) {
        hash_.Submit();
      }
    }
    if (hash_.ConsumerError() != 0) {
      Stop({});
      return;
    }
    if (received_ - told_ >= ProgressStep) {
      told_ = received_;
      if (!progress_.Tell(received_, size_)) {
        cancelled_ = true;
        Stop({});
      }
    }
  }

  // The write buffer itself, once it has room for all a text can hold:
  // the data is decoded where it is written from.
  std::uint8_t* DataRoom(std::size_t count) override {
    if (stopped_ || count > hash_.BufferBytes()) {
      return nullptr;
    }
    if (hash_.Room() < count) {
      hash_.Submit();
    }
    return hash_.Space();
  }

  bool OnRecord(std::string_view record) override {
    GuestError error;
    if (ParseErrorRecord(record, error)) {
      if (errored_) {
        Stop("the guest sent two errors");
        return false;
      }
      error_ = error;
      errored_ = true;
      return true;
    }
    if (!announced_ && record.size() > 2 && record[0] == transfer::RecordFile && record[1] == ' ') {
      const std::string_view rest = record.substr(2);
      const std::size_t space = rest.find(' ');
      if (space == std::string_view::npos || !ParseNumber(rest.substr(0, space), 10, size_) ||
          !ParseNumber(rest.substr(space + 1), 8, mode_) || mode_ > 07777) {
        Stop("the guest's file record is malformed");
        return false;
      }
      announced_ = true;
      return true;
    }
    if (announced_ && !hashed_ && record.size() == 2 + transfer::HashHexDigits && record[0] == transfer::RecordHash &&
        record[1] == ' ') {
      hashText_ = std::string(record.substr(2));
      hashed_ = true;
      return true;
    }
    Stop("the guest sent a record no get has");
    return false;
  }

  // Ends the guest's side at once: nothing more of it is wanted.
  void Stop(const std::string& fault) {
    if (stopped_) {
      return;
    }
    stopped_ = true;
    fault_ = fault;
    CommandKill(channel_, unit_);
  }

  Result Judge(std::uint32_t exitCode, const std::string& subject, const std::string& local) {
    if (!stopped_) {
      hash_.Drain();
    }
    if (hash_.ConsumerError() != 0) {
      return LocalFailed(-hash_.ConsumerError(), local, "cannot write");
    }
    if (cancelled_) {
      return Failed(QV_FAILED_CANCELLED, "get of " + subject + " stopped");
    }
    if (!fault_.empty()) {
      return Failed(QV_FAILED_PROTOCOL, subject + ": " + fault_);
    }
    if (!stream_.Finish()) {
      return Failed(QV_FAILED_PROTOCOL, subject + ": the guest's answer is malformed (" + stream_.Fault() + ")");
    }
    if (errored_ && exitCode == transfer::OperationFailedExit) {
      return FromGuestError(error_, subject);
    }
    if (exitCode != 0 || errored_) {
      return Failed(QV_FAILED_PROTOCOL, subject + ": the guest's helper ended with exit code " + std::to_string(exitCode));
    }
    if (!announced_ || !hashed_ || received_ != size_) {
      return Failed(QV_FAILED_INTEGRITY, subject + ": the guest sent " + std::to_string(received_) + " of " +
                                             std::to_string(size_) + " bytes");
    }
    if (hash_.FinishHex() != hashText_) {
      return Failed(QV_FAILED_INTEGRITY, subject + ": what arrived differs from what the guest read (SHA-256)");
    }
    return Succeeded();
  }

  mode_t Mode() const { return static_cast<mode_t>(mode_ & 0777); }

 private:
  void* channel_;
  std::uint32_t unit_;
  Progress progress_;
  transfer::GuestStream stream_;
  transfer::HashPipeline hash_;
  std::uint64_t size_ = 0;
  std::uint64_t mode_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t told_ = 0;
  std::string hashText_;
  std::string fault_;
  GuestError error_;
  bool announced_ = false;
  bool hashed_ = false;
  bool errored_ = false;
  bool stopped_ = false;
  bool cancelled_ = false;
};

}  // namespace qv::host
