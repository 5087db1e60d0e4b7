#include "OwnUnit.h"

#include <unistd.h>

#include "RandomWord.h"

namespace vmcommand {
namespace {

constexpr unsigned PidBits = 22;
constexpr std::uint32_t PidMask = (std::uint32_t{1} << PidBits) - 1;
constexpr std::uint32_t HighValues = std::uint32_t{1} << (32 - PidBits);

}  // namespace

std::uint32_t OwnUnit() {
  const std::uint32_t high = 1 + RandomWord() % (HighValues - 1);
  return (high << PidBits) | (static_cast<std::uint32_t>(::getpid()) & PidMask);
}

}  // namespace vmcommand
