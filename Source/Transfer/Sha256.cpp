/*
 * Computes SHA-256 over input that arrives in pieces of any size. Update gathers bytes into
 * 64-byte blocks and passes them to Blocks, which runs either the portable rounds or the x86 SHA
 * instructions, as settled once in the constructor. Both work on the same eight state words in the
 * same order, so the rest of the class need not know which ran. Finish pads through Update itself,
 * writes the state out big-endian and resets the object for another message.
 */
#include "Sha256.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define QV_SHA_X86 1
#endif

namespace qv::transfer {
namespace {

constexpr std::uint32_t Initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Aligned because ShaNiBlocks reads it with _mm_load_si128, which faults on an address that is not
// a multiple of 16.
alignas(16) constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: at 0 the left shift would be by 32, which is undefined.
inline std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void PortableBlocks(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    std::uint32_t w[64];
    for (std::size_t i = 0; i < 16; ++i) {
      // Built by shifts, so neither the host's byte order nor the data's alignment matters: bytes
      // 61 62 63 80 (hex) give 0x61626380.
      w[i] = (std::uint32_t{data[4 * i]} << 24) | (std::uint32_t{data[4 * i + 1]} << 16) |
             (std::uint32_t{data[4 * i + 2]} << 8) | std::uint32_t{data[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
      const std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if QV_SHA_X86
// The SHA extensions keep the state as ABEF and CDGH and take four rounds
// of message words at a time, two rounds an instruction.
__attribute__((target("sha,sse4.1"))) void ShaNiBlocks(std::uint32_t* state, const std::uint8_t* data,
                                                       std::size_t blocks) {
  // Reverses the bytes inside each 32-bit lane, giving the big-endian words that PortableBlocks
  // builds by shifts.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // Lanes from the lowest up: tmp becomes b a d c and state1 h g f e; the align then yields f e b
  // a (ABEF) and the blend h g d c (CDGH).
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i savedAbef = state0;
    const __m128i savedCdgh = state1;
    __m128i m[4];
#pragma GCC unroll 16
    // Each g is four rounds. m is a ring of the last four message vectors, with m[g % 4] holding
    // words 4g to 4g + 3 when its turn comes.
    for (std::size_t g = 0; g < 16; ++g) {
      if (g < 4) {
        m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byteSwap);
      }
      __m128i msg = _mm_add_epi32(m[g % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(K + 4 * g)));
      // Two rounds use the low two words of msg. The result is the new ABEF and the old ABEF
      // serves as CDGH, so the second call swaps the arguments and each variable ends in its own
      // role.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      if (g >= 3 && g < 15) {
        // Words 4g - 3 to 4g, the "seven back" terms of the next group. This must read the
        // previous vector before the msg1 step below overwrites it.
        const __m128i carried = _mm_alignr_epi8(m[g % 4], m[(g + 3) % 4], 4);
        m[(g + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(g + 1) % 4], carried), m[g % 4]);
      }
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      // Starts the vector three groups ahead, in the slot of the one no longer needed; the msg2
      // step finishes it two groups later. The bounds make groups 4 to 15 and none beyond.
      if (g >= 1 && g < 13) {
        m[(g + 3) % 4] = _mm_sha256msg1_epu32(m[(g + 3) % 4], m[g % 4]);
      }
    }
    state0 = _mm_add_epi32(state0, savedAbef);
    state1 = _mm_add_epi32(state1, savedCdgh);
  }
  // Undoes the opening shuffle, so state_ is again a to h in plain order.
  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);
  state1 = _mm_alignr_epi8(state1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

// Both features are asked for because ShaNiBlocks is compiled for both; on a CPU without them it
// would hit an illegal instruction.
bool CpuHasSha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_SSE4_1) == 0) {
    return false;
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
    return false;
  }
  return (b & bit_SHA) != 0;
}
#endif

bool CpuHasInstructions() {
#if QV_SHA_X86
  static const bool has = CpuHasSha();
  return has;
#else
  return false;
#endif
}

}  // namespace

Sha256::Sha256() : Sha256(CpuHasInstructions() ? Sha256Rounds::Instructions : Sha256Rounds::Portable) {}

// A request for Instructions falls back to Portable where the CPU lacks them, so Blocks can rely
// on rounds_ alone.
Sha256::Sha256(Sha256Rounds rounds) : rounds_(CpuHasInstructions() ? rounds : Sha256Rounds::Portable) { Reset(); }

bool Sha256::InstructionsAvailable() { return CpuHasInstructions(); }

void Sha256::Reset() {
  std::memcpy(state_, Initial, sizeof state_);
  buffered_ = 0;
  total_ = 0;
}

void Sha256::Blocks(const std::uint8_t* data, std::size_t blocks) {
#if QV_SHA_X86
  if (rounds_ == Sha256Rounds::Instructions) {
    ShaNiBlocks(state_, data, blocks);
    return;
  }
#endif
  PortableBlocks(state_, data, blocks);
}

// Between calls buffered_ stays below 64. With 10 bytes buffered and 100 given, 54 complete a
// block, which is hashed, and the other 46 are kept.
void Sha256::Update(const void* data, std::size_t count) {
  if (count == 0) {
    return;  // data may then be null, which memcpy may not take
  }
  const auto* p = static_cast<const std::uint8_t*>(data);
  total_ += count;
  if (buffered_ > 0) {
    const std::size_t take = count < 64 - buffered_ ? count : 64 - buffered_;
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    count -= take;
    if (buffered_ < 64) {
      return;
    }
    Blocks(buffer_, 1);
    buffered_ = 0;
  }
  if (count >= 64) {
    // Whole blocks are hashed straight from the caller's memory, without passing through buffer_.
    Blocks(p, count / 64);
    p += count / 64 * 64;
    count %= 64;
  }
  std::memcpy(buffer_, p, count);
  buffered_ = count;
}

Sha256::Digest Sha256::Finish() {
  // Taken before the padding goes through Update, which adds to total_.
  const std::uint64_t bits = total_ * 8;
  std::uint8_t tail[72] = {0x80};
  // Padding reaches to 8 bytes short of a block's end, leaving room for the length. With 3 bytes
  // buffered it is 53, ending that block; with 60 it is also 60, running into a second. The
  // longest, 64 at 56 buffered, plus 8 just fills tail.
  const std::size_t padding = (buffered_ < 56 ? 56 : 120) - buffered_;
  for (int i = 0; i < 8; ++i) {
    tail[padding + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  }
  Update(tail, padding + 8);
  Digest digest;
  for (std::size_t i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<std::uint8_t>(state_[i] >> 24);
    digest[4 * i + 1] = static_cast<std::uint8_t>(state_[i] >> 16);
    digest[4 * i + 2] = static_cast<std::uint8_t>(state_[i] >> 8);
    digest[4 * i + 3] = static_cast<std::uint8_t>(state_[i]);
  }
  Reset();
  return digest;
}

// Ends the message as Finish does, so a second call in a row gives the hash of empty input.
std::string Sha256::FinishHex() {
  static constexpr char Hex[] = "0123456789abcdef";
  const Digest digest = Finish();
  std::string text(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = Hex[digest[i] >> 4];
    text[2 * i + 1] = Hex[digest[i] & 15];
  }
  return text;
}

}  // namespace qv::transfer
