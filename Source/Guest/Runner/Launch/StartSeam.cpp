#include "Launch/StartSeam.h"

namespace qv::runner {
namespace {

StartSeam startSeam = nullptr;

}  // namespace

void SetStartSeam(StartSeam seam) { startSeam = seam; }

void AtStartSeam() {
  if (startSeam != nullptr) {
    startSeam();
  }
}

}  // namespace qv::runner
