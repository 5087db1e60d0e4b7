// The output callback every benchmark run passes to CommandRun. A host that
// receives output must at least find each text's end, so the callback counts
// the text's bytes (strlen) and notes when the last one came; it keeps its
// tally per thread, since the concurrent runs each call it on their own.
#pragma once

#include <cstdint>

#include "exports/VMCommand.h"

namespace qvbench {

struct OutputTally {
  std::uint64_t bytes = 0;
  std::uint64_t texts = 0;
  double lastText = 0;  // Now() at the last callback
};

// The calling thread's tally; reset it before each run.
OutputTally& ThisThreadTally();

void QV_CALL CountOutput(const char* text);

}  // namespace qvbench
