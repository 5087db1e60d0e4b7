// The transfers a link's host has opened (TransferWire.h: open, stage,
// data, commit, abort): files being written for a put, and standard input
// staged for a later run. Each is held under the unit and number the host
// gave it, until committed or aborted; a kill of its unit or the link's
// session end aborts it, and an aborted or unfinished file leaves its
// destination as it was (AtomicFile.h). Bounded: MaxOpenTransfers per
// link, each holding at most two batches of bytes not yet written
// (2 * BatchWriter::BatchBytes, 1 MiB), a stage at most MaxStageBytes.
//
// A data step is answered once its bytes are decoded into the transfer's
// batch; a thread of the transfer's own hashes and writes them
// (BatchWriter.h), so a put's round trips wait for neither. A write that
// fails is told at the transfer's next step (data or commit), which fails
// as the data step would have, and the commit waits for every write and
// then checks size and hash, so nothing is placed unless all of it
// arrived and was written.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AtomicFile.h"
#include "Operations/BatchWriter.h"
#include "Sha256.h"
#include "UniqueFd.h"

namespace qv::runner {

class LinkTransfers {
 public:
  // Each returns 0, or -errno with the error record to answer with in
  // `answer` (the transfer is then gone).
  int Open(std::uint32_t unit, const std::vector<std::string>& args, std::string& answer);
  int Stage(std::uint32_t unit, const std::vector<std::string>& args, std::string& answer);
  int Data(std::uint32_t unit, const std::vector<std::string>& args, std::string& answer);
  int Commit(std::uint32_t unit, const std::vector<std::string>& args, std::string& answer);
  int Abort(std::uint32_t unit, const std::vector<std::string>& args, std::string& answer);

  // A committed stage, taken into `stage` for a run's standard input
  // (positioned at its start): 0, or -ENOENT with `answer` when there is
  // none.
  int TakeStage(std::uint32_t unit, std::uint32_t id, UniqueFd& stage, std::string& answer);

  void AbortUnit(std::uint32_t unit);
  void Clear() { open_.clear(); }
  std::size_t Count() const { return open_.size(); }

 private:
  struct Transfer {
    std::uint32_t unit = 0;
    std::uint32_t id = 0;
    bool stage = false;
    bool committed = false;  // a stage, ready for its run
    transfer::AtomicFile file;  // a put's
    UniqueFd memory;            // a stage's
    mode_t mode = 0644;
    std::uint64_t received = 0;  // data bytes taken, held ones too
    transfer::Sha256 hash;
    // Made at the first data step; last, so that it is gone (its
    // thread joined) before the descriptor it writes closes.
    std::unique_ptr<BatchWriter> writer;
    int Fd() const { return stage ? memory.Get() : file.Fd(); }
  };

  // The transfer named by args[0] into `found`: 0, or -errno with `answer`.
  int Find(std::uint32_t unit, const std::vector<std::string>& args, Transfer*& found, std::string& answer);
  int Begin(std::uint32_t unit, const std::string& idText, std::unique_ptr<Transfer>& made, std::string& answer);
  void Forget(const Transfer* transfer);

  std::vector<std::unique_ptr<Transfer>> open_;
};

}  // namespace qv::runner
