// SHA-256 (FIPS 180-4), fed in pieces: every transfer is checked end to
// end with it. Uses the CPU's SHA instructions where it has them, since a
// transfer's rate rests on it; the portable rounds elsewhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::transfer {

// Which rounds a hash runs: the two must agree on every input, and the
// tests hold both to the same vectors on a machine that has the
// instructions.
enum class Sha256Rounds {
  Portable,
  Instructions,  // the SHA extensions (x86 SHA-NI); only where the CPU has them
};

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  // The instructions where the CPU has them, else the portable rounds.
  Sha256();
  // The rounds given; Instructions only where InstructionsAvailable().
  explicit Sha256(Sha256Rounds rounds);
  void Update(const void* data, std::size_t count);
  Digest Finish();                // the object then starts afresh
  std::string FinishHex();        // 64 lower-case hex digits

  // Whether this CPU has the SHA extensions (asked once, by cpuid).
  static bool InstructionsAvailable();
  Sha256Rounds Rounds() const { return rounds_; }

 private:
  void Reset();
  void Blocks(const std::uint8_t* data, std::size_t blocks);

  Sha256Rounds rounds_;
  std::uint32_t state_[8];
  std::uint8_t buffer_[64];
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace qv::transfer
