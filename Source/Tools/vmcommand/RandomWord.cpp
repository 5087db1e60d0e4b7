#include "RandomWord.h"

#include <sys/random.h>
#include <sys/types.h>

#include <chrono>

namespace vmcommand {

std::uint32_t RandomWord() {
  std::uint32_t word = 0;
  if (::getrandom(&word, sizeof word, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof word)) {
    return word;
  }
  // Without the kernel's pool (very early boot), the clock still differs
  // between two invocations.
  return static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace vmcommand
