// SHA-256 (FIPS 180-4), fed in pieces: every transfer is checked end to
// end with it. Uses the CPU's SHA instructions where it has them, since a
// transfer's rate rests on it; the portable rounds elsewhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::transfer {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  void Update(const void* data, std::size_t count);
  Digest Finish();                // the object then starts afresh
  std::string FinishHex();        // 64 lower-case hex digits

  // Whether the instructions are used (for the benchmark's report).
  static bool Accelerated();

 private:
  void Reset();
  void Blocks(const std::uint8_t* data, std::size_t blocks);

  std::uint32_t state_[8];
  std::uint8_t buffer_[64];
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace qv::transfer
