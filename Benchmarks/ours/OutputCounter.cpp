#include "ours/OutputCounter.h"

#include <cstring>

#include "common/Clock.h"

namespace qvbench {

namespace {
thread_local OutputTally t_tally;
}  // namespace

OutputTally& ThisThreadTally() { return t_tally; }

void QV_CALL CountOutput(const char* text) {
  t_tally.bytes += std::strlen(text);
  t_tally.texts += 1;
  t_tally.lastText = Now();
}

}  // namespace qvbench
