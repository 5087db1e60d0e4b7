#include "ByteEscape.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "TransferWire.h"

namespace qv::transfer {
namespace {

constexpr std::uint64_t Ones = 0x0101010101010101ULL;
constexpr std::uint64_t Highs = 0x8080808080808080ULL;
constexpr std::uint64_t NotLowBit = 0xFEFEFEFEFEFEFEFEULL;

// Whether any of the eight bytes is 0x00 or 0x01: with the low bit cleared
// both are zero, found by the usual zero-byte test.
bool HasSpecial(std::uint64_t word) {
  const std::uint64_t v = word & NotLowBit;
  return ((v - Ones) & ~v & Highs) != 0;
}

std::uint8_t CodeFor(std::uint8_t byte) { return byte == 0 ? CodeNul : CodeEscape; }

}  // namespace

const std::uint8_t* FindSpecial(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::uint8_t* p = begin;
#if defined(__SSE2__)
  // Sixteen bytes a compare, four compares a test: the scan runs at the
  // speed of memory, as a transfer's rate needs.
  const __m128i lowBitClear = _mm_set1_epi8(static_cast<char>(0xFE));
  const __m128i zero = _mm_setzero_si128();
  const auto specials = [&](const std::uint8_t* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_cmpeq_epi8(_mm_and_si128(bytes, lowBitClear), zero);
  };
  while (end - p >= 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(specials(p), specials(p + 16)),
                                     _mm_or_si128(specials(p + 32), specials(p + 48)));
    if (_mm_movemask_epi8(any) != 0) {
      break;
    }
    p += 64;
  }
  while (end - p >= 16) {
    const int mask = _mm_movemask_epi8(specials(p));
    if (mask != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (HasSpecial(word)) {
      break;
    }
    p += 8;
  }
  while (p < end && *p > EscapeByte) {
    ++p;
  }
  return p;
}

std::size_t EscapeSome(const std::uint8_t* in, std::size_t count, std::uint8_t* out, std::size_t room,
                       std::size_t& consumed) {
  const std::uint8_t* p = in;
  const std::uint8_t* const end = in + count;
  std::size_t written = 0;
  while (p < end && written < room) {
    const std::size_t span = static_cast<std::size_t>(end - p) < room - written
                                 ? static_cast<std::size_t>(end - p)
                                 : room - written;
    const std::uint8_t* special = FindSpecial(p, p + span);
    const std::size_t plain = static_cast<std::size_t>(special - p);
    std::memcpy(out + written, p, plain);
    written += plain;
    p += plain;
    if (p < end && *p <= EscapeByte) {
      if (room - written < 2) {
        break;
      }
      out[written] = EscapeByte;
      out[written + 1] = CodeFor(*p);
      written += 2;
      ++p;
    }
  }
  consumed = static_cast<std::size_t>(p - in);
  return written;
}

bool UnescapeWhole(const std::uint8_t* in, std::size_t count, std::uint8_t* out, std::size_t& written) {
  const std::uint8_t* p = in;
  const std::uint8_t* const end = in + count;
  written = 0;
  while (p < end) {
    const std::uint8_t* special = FindSpecial(p, end);
    const std::size_t plain = static_cast<std::size_t>(special - p);
    std::memcpy(out + written, p, plain);
    written += plain;
    p = special;
    if (p == end) {
      break;
    }
    if (*p != EscapeByte || end - p < 2) {
      return false;  // a raw NUL, or an escape cut off
    }
    if (p[1] == CodeNul) {
      out[written++] = 0;
    } else if (p[1] == CodeEscape) {
      out[written++] = EscapeByte;
    } else {
      return false;
    }
    p += 2;
  }
  return true;
}

}  // namespace qv::transfer
