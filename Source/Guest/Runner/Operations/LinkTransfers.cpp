#include "Operations/LinkTransfers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ByteEscape.h"
#include "Operations/OperationRecords.h"
#include "protocol/WireFormat.h"
#include "Runs/RunRequestOptions.h"
#include "TransferWire.h"

namespace qv::runner {
namespace {

using transfer::FailIntegrity;
using transfer::FailLimit;
using transfer::FailOption;
using transfer::FailPath;

std::string Malformed(const char* what) { return ErrorRecord(FailOption, EINVAL, what); }

// Every byte of `count` written, or the errno of why not.
int WriteAll(int fd, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t put = ::write(fd, bytes, count);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    bytes += put;
    count -= static_cast<std::size_t>(put);
  }
  return 0;
}

// An octal mode of permission bits only.
bool ParseMode(const std::string& text, mode_t& mode) {
  if (text.empty() || text.size() > 4) {
    return false;
  }
  mode_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') {
      return false;
    }
    value = value * 8 + static_cast<mode_t>(c - '0');
  }
  mode = value;
  return true;
}

bool ParseSize(const std::string& text, std::uint64_t& size) {
  if (text.empty() || text.size() > 19) {
    return false;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  size = value;
  return true;
}

}  // namespace

std::string LinkTransfers::Begin(std::uint32_t unit, const std::string& idText, std::unique_ptr<Transfer>& made) {
  std::uint32_t id = 0;
  if (!ParseDecimal32(idText, id)) {
    return Malformed("a transfer without a number");
  }
  for (const auto& held : open_) {
    if (held->unit == unit && held->id == id) {
      return ErrorRecord(FailOption, EEXIST, "that transfer number is in use");
    }
  }
  if (open_.size() >= transfer::MaxOpenTransfers) {
    return ErrorRecord(FailLimit, EMFILE, "too many transfers open on this link");
  }
  made = std::make_unique<Transfer>();
  made->unit = unit;
  made->id = id;
  return {};
}

std::string LinkTransfers::Open(std::uint32_t unit, const std::vector<std::string>& args) {
  if (args.size() != 3) {
    return Malformed("open takes a number, a path and a mode");
  }
  std::unique_ptr<Transfer> made;
  std::string problem = Begin(unit, args[0], made);
  if (!problem.empty()) {
    return problem;
  }
  if (!ParseMode(args[2], made->mode)) {
    return Malformed("open's mode is not an octal mode");
  }
  UniqueFd dir;
  std::string name;
  int error = transfer::OpenParent(args[1], dir, name);
  if (error == 0) {
    error = made->file.Open(std::move(dir), name);
  }
  if (error != 0) {
    return ErrorRecord(FailPath, error);
  }
  open_.push_back(std::move(made));
  return {};
}

std::string LinkTransfers::Stage(std::uint32_t unit, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    return Malformed("stage takes a number");
  }
  std::unique_ptr<Transfer> made;
  std::string problem = Begin(unit, args[0], made);
  if (!problem.empty()) {
    return problem;
  }
  made->stage = true;
  made->memory.Reset(::memfd_create("qv-stdin", MFD_CLOEXEC));
  if (!made->memory.Valid()) {
    return ErrorRecord(FailLimit, errno);
  }
  open_.push_back(std::move(made));
  return {};
}

LinkTransfers::Transfer* LinkTransfers::Find(std::uint32_t unit, const std::vector<std::string>& args,
                                             std::string& error) {
  std::uint32_t id = 0;
  if (args.empty() || !ParseDecimal32(args[0], id)) {
    error = Malformed("a transfer without a number");
    return nullptr;
  }
  for (const auto& held : open_) {
    if (held->unit == unit && held->id == id && !held->committed) {
      return held.get();
    }
  }
  error = ErrorRecord(FailOption, ENOENT, "no such transfer is open");
  return nullptr;
}

void LinkTransfers::Forget(const Transfer* transfer) {
  open_.erase(std::remove_if(open_.begin(), open_.end(),
                             [transfer](const std::unique_ptr<Transfer>& held) { return held.get() == transfer; }),
              open_.end());
}

std::string LinkTransfers::Data(std::uint32_t unit, const std::vector<std::string>& args) {
  std::string problem;
  Transfer* transfer = Find(unit, args, problem);
  if (transfer == nullptr) {
    return problem;
  }
  if (args.size() != 2) {
    Forget(transfer);
    return Malformed("data takes a number and the bytes");
  }
  const std::string& escaped = args[1];
  std::uint8_t bytes[MaxMessageBytes];  // decoded bytes never outnumber the escaped
  std::size_t count = 0;
  if (escaped.size() > sizeof bytes ||
      !transfer::UnescapeWhole(reinterpret_cast<const std::uint8_t*>(escaped.data()), escaped.size(), bytes, count)) {
    Forget(transfer);
    return Malformed("data bytes are not escaped as they must be");
  }
  if (transfer->stage && transfer->written + count > transfer::MaxStageBytes) {
    Forget(transfer);
    return ErrorRecord(FailLimit, EFBIG, "standard input is larger than the runner takes");
  }
  const int error = WriteAll(transfer->Fd(), bytes, count);
  if (error != 0) {
    Forget(transfer);
    return ErrorRecord(FailPath, error);
  }
  transfer->hash.Update(bytes, count);
  transfer->written += count;
  return {};
}

std::string LinkTransfers::Commit(std::uint32_t unit, const std::vector<std::string>& args) {
  std::string problem;
  Transfer* transfer = Find(unit, args, problem);
  if (transfer == nullptr) {
    return problem;
  }
  std::uint64_t size = 0;
  if (args.size() != 3 || !ParseSize(args[1], size) || args[2].size() != transfer::HashHexDigits) {
    Forget(transfer);
    return Malformed("commit takes a number, a size and a hash");
  }
  if (size != transfer->written || transfer->hash.FinishHex() != args[2]) {
    Forget(transfer);
    return ErrorRecord(FailIntegrity, EIO, "what arrived differs from what was sent");
  }
  if (transfer->stage) {
    transfer->committed = true;
    return {};
  }
  const int error = transfer->file.Place(transfer->mode);
  Forget(transfer);
  return error == 0 ? std::string() : ErrorRecord(FailPath, error);
}

std::string LinkTransfers::Abort(std::uint32_t unit, const std::vector<std::string>& args) {
  std::uint32_t id = 0;
  if (args.size() != 1 || !ParseDecimal32(args[0], id)) {
    return Malformed("abort takes a number");
  }
  open_.erase(std::remove_if(open_.begin(), open_.end(),
                             [unit, id](const std::unique_ptr<Transfer>& held) {
                               return held->unit == unit && held->id == id;
                             }),
              open_.end());
  return {};
}

UniqueFd LinkTransfers::TakeStage(std::uint32_t unit, std::uint32_t id, std::string& error) {
  for (auto& held : open_) {
    if (held->unit == unit && held->id == id && held->stage && held->committed) {
      UniqueFd memory = std::move(held->memory);
      Forget(held.get());
      ::lseek(memory.Get(), 0, SEEK_SET);
      return memory;
    }
  }
  error = ErrorRecord(FailOption, ENOENT, "no such standard input is staged");
  return UniqueFd();
}

void LinkTransfers::AbortUnit(std::uint32_t unit) {
  open_.erase(std::remove_if(open_.begin(), open_.end(),
                             [unit](const std::unique_ptr<Transfer>& held) { return held->unit == unit; }),
              open_.end());
}

}  // namespace qv::runner
