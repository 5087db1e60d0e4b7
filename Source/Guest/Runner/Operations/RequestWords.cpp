#include "Operations/RequestWords.h"

namespace qv::runner {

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

}  // namespace qv::runner
