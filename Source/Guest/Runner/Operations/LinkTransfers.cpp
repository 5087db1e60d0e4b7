#include "Operations/LinkTransfers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ByteEscape.h"
#include "Operations/OperationRecords.h"
#include "Operations/RequestWords.h"
#include "protocol/WireFormat.h"
#include "Runs/RunRequestOptions.h"
#include "TransferWire.h"

namespace qv::runner {
namespace {

using transfer::FailIntegrity;
using transfer::FailLimit;
using transfer::FailOption;
using transfer::FailPath;

// A data step's bytes always fit in a batch (decoded bytes never
// outnumber the escaped).
static_assert(BatchWriter::BatchBytes >= MaxMessageBytes);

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

int LinkTransfers::Begin(std::uint32_t unit, const std::string& idText, std::unique_ptr<Transfer>& made,
                         std::string& answer) {
  std::uint32_t id = 0;
  if (!ParseDecimal32(idText, id)) {
    return Malformed(answer, "a transfer without a number");
  }
  for (const auto& held : open_) {
    if (held->unit == unit && held->id == id) {
      return Refuse(answer, FailOption, EEXIST, "that transfer number is in use");
    }
  }
  if (open_.size() >= transfer::MaxOpenTransfers) {
    return Refuse(answer, FailLimit, EMFILE, "too many transfers open on this link");
  }
  made = std::make_unique<Transfer>();
  made->unit = unit;
  made->id = id;
  return 0;
}

int LinkTransfers::Open(std::uint32_t unit, const std::vector<std::string>& args, std::string& answer) {
  if (args.size() != 3) {
    return Malformed(answer, "open takes a number, a path and a mode");
  }
  std::unique_ptr<Transfer> made;
  const int begun = Begin(unit, args[0], made, answer);
  if (begun < 0) {
    return begun;
  }
  if (!ParseMode(args[2], made->mode)) {
    return Malformed(answer, "open's mode is not an octal mode");
  }
  UniqueFd dir;
  std::string name;
  int error = transfer::OpenParent(args[1], dir, name);
  if (error == 0) {
    error = made->file.Open(std::move(dir), name);
  }
  if (error != 0) {
    return Refuse(answer, FailPath, error);
  }
  open_.push_back(std::move(made));
  return 0;
}

int LinkTransfers::Stage(std::uint32_t unit, const std::vector<std::string>& args, std::string& answer) {
  if (args.size() != 1) {
    return Malformed(answer, "stage takes a number");
  }
  std::unique_ptr<Transfer> made;
  const int begun = Begin(unit, args[0], made, answer);
  if (begun < 0) {
    return begun;
  }
  made->stage = true;
  made->memory.Reset(::memfd_create("qv-stdin", MFD_CLOEXEC));
  if (!made->memory.Valid()) {
    return Refuse(answer, FailLimit, errno);
  }
  open_.push_back(std::move(made));
  return 0;
}

int LinkTransfers::Find(std::uint32_t unit, const std::vector<std::string>& args, Transfer*& found,
                        std::string& answer) {
  std::uint32_t id = 0;
  if (args.empty() || !ParseDecimal32(args[0], id)) {
    return Malformed(answer, "a transfer without a number");
  }
  for (const auto& held : open_) {
    if (held->unit == unit && held->id == id && !held->committed) {
      found = held.get();
      return 0;
    }
  }
  return Refuse(answer, FailOption, ENOENT, "no such transfer is open");
}

void LinkTransfers::Forget(const Transfer* transfer) {
  open_.erase(std::remove_if(open_.begin(), open_.end(),
                             [transfer](const std::unique_ptr<Transfer>& held) { return held.get() == transfer; }),
              open_.end());
}

int LinkTransfers::Data(std::uint32_t unit, const std::vector<std::string>& args, std::string& answer) {
  Transfer* transfer = nullptr;
  const int found = Find(unit, args, transfer, answer);
  if (found < 0) {
    return found;
  }
  if (transfer->writer && transfer->writer->Failure() < 0) {
    const int failed = transfer->writer->Failure();
    Forget(transfer);
    return Refuse(answer, FailPath, -failed);
  }
  if (args.size() != 2) {
    Forget(transfer);
    return Malformed(answer, "data takes a number and the bytes");
  }
  const std::string& escaped = args[1];
  if (escaped.size() > MaxMessageBytes) {
    Forget(transfer);
    return Malformed(answer, "data bytes are not escaped as they must be");
  }
  if (!transfer->writer) {
    transfer->writer = std::make_unique<BatchWriter>(transfer->Fd(), transfer->hash);
  }
  std::uint8_t* space = nullptr;
  const int reserved = transfer->writer->Reserve(escaped.size(), space);
  if (reserved < 0) {
    Forget(transfer);
    return Refuse(answer, FailPath, -reserved);
  }
  std::size_t count = 0;
  if (!transfer::UnescapeWhole(reinterpret_cast<const std::uint8_t*>(escaped.data()), escaped.size(), space,
                               count)) {
    Forget(transfer);
    return Malformed(answer, "data bytes are not escaped as they must be");
  }
  if (transfer->stage && transfer->received + count > transfer::MaxStageBytes) {
    Forget(transfer);
    return Refuse(answer, FailLimit, EFBIG, "standard input is larger than the runner takes");
  }
  transfer->writer->Grow(count);
  transfer->received += count;
  return 0;
}

int LinkTransfers::Commit(std::uint32_t unit, const std::vector<std::string>& args, std::string& answer) {
  Transfer* transfer = nullptr;
  const int found = Find(unit, args, transfer, answer);
  if (found < 0) {
    return found;
  }
  const int finished = transfer->writer ? transfer->writer->Finish() : 0;
  if (finished < 0) {
    Forget(transfer);
    return Refuse(answer, FailPath, -finished);
  }
  transfer->writer.reset();
  std::uint64_t size = 0;
  if (args.size() != 3 || !ParseSize(args[1], size) || args[2].size() != transfer::HashHexDigits) {
    Forget(transfer);
    return Malformed(answer, "commit takes a number, a size and a hash");
  }
  if (size != transfer->received || transfer->hash.FinishHex() != args[2]) {
    Forget(transfer);
    return Refuse(answer, FailIntegrity, EIO, "what arrived differs from what was sent");
  }
  if (transfer->stage) {
    transfer->committed = true;
    return 0;
  }
  const int error = transfer->file.Place(transfer->mode);
  Forget(transfer);
  return error == 0 ? 0 : Refuse(answer, FailPath, error);
}

int LinkTransfers::Abort(std::uint32_t unit, const std::vector<std::string>& args, std::string& answer) {
  std::uint32_t id = 0;
  if (args.size() != 1 || !ParseDecimal32(args[0], id)) {
    return Malformed(answer, "abort takes a number");
  }
  open_.erase(std::remove_if(open_.begin(), open_.end(),
                             [unit, id](const std::unique_ptr<Transfer>& held) {
                               return held->unit == unit && held->id == id;
                             }),
              open_.end());
  return 0;
}

int LinkTransfers::TakeStage(std::uint32_t unit, std::uint32_t id, UniqueFd& stage, std::string& answer) {
  for (auto& held : open_) {
    if (held->unit == unit && held->id == id && held->stage && held->committed) {
      stage = std::move(held->memory);
      Forget(held.get());
      // A memfd always seeks; the run reads its input from the start.
      if (::lseek(stage.Get(), 0, SEEK_SET) != 0) {
        return Refuse(answer, FailLimit, errno);
      }
      return 0;
    }
  }
  return Refuse(answer, FailOption, ENOENT, "no such standard input is staged");
}

void LinkTransfers::AbortUnit(std::uint32_t unit) {
  open_.erase(std::remove_if(open_.begin(), open_.end(),
                             [unit](const std::unique_ptr<Transfer>& held) { return held->unit == unit; }),
              open_.end());
}

}  // namespace qv::runner
