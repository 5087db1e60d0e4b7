// Progress of a tree copy: each file's bytes counted on from those of the
// files before it, the total not known.
#pragma once

#include <cstdint>

#include "Transfers.h"

namespace qv::host {

class TreeProgress {
 public:
  explicit TreeProgress(const Progress& outer) : outer_(outer) {}
  // The progress to hand one file's transfer.
  Progress ForFile() { return Progress{&TreeProgress::Tell, this}; }
  void FileDone(std::uint64_t bytes) { base_ += bytes; }

 private:
  static int Tell(void* context, std::uint64_t done, std::uint64_t /*total*/) {
    auto* self = static_cast<TreeProgress*>(context);
    return self->outer_.Tell(self->base_ + done, UINT64_MAX) ? 0 : 1;
  }
  Progress outer_;
  std::uint64_t base_ = 0;
};

}  // namespace qv::host
