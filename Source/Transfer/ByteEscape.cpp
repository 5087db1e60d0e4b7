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

#if defined(__SSE2__)
// The scans below move sixteen bytes a step and store them before they
// look (the store is within the output, which never runs ahead of the
// input), so plain bytes cost a load, a compare and a store: the rate of a
// transfer rests on it, and random bytes hold a special one every 128.
__m128i Load(const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
void Store(std::uint8_t* at, __m128i bytes) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), bytes); }

// Bit i set: byte i is 0x00 or 0x01.
unsigned SpecialMask(__m128i bytes) {
  const __m128i cleared = _mm_and_si128(bytes, _mm_set1_epi8(static_cast<char>(0xFE)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(cleared, _mm_setzero_si128())));
}

// Copies plain bytes from `p` to `o` while at least sixteen are left in
// both; stops at a special byte (or where fewer are left). One load, one
// compare and one store a step whatever the bytes: a special byte is met
// every 128 on average in random data, so a wider first test mostly fails.
inline void CopyPlain(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t*& o,
                      const std::uint8_t* outEnd) {
  while (end - p >= 16 && outEnd - o >= 16) {
    const __m128i bytes = Load(p);
    Store(o, bytes);
    const unsigned mask = SpecialMask(bytes);
    if (mask != 0) {
      const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
      p += plain;
      o += plain;
      return;
    }
    p += 16;
    o += 16;
  }
}

// The same for decoding, taking the two data escapes in stride; stops at
// any other special byte or where fewer than sixteen are left.
inline void DecodePlain(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t*& o) {
  while (end - p >= 16) {
    const __m128i bytes = Load(p);
    Store(o, bytes);  // the output never runs ahead of the input
    const unsigned mask = SpecialMask(bytes);
    if (mask == 0) {
      p += 16;
      o += 16;
      continue;
    }
    const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
    p += plain;
    o += plain;
    if (p[0] != EscapeByte || end - p < 2 || (p[1] != CodeNul && p[1] != CodeEscape)) {
      return;
    }
    *o++ = p[1] == CodeNul ? 0 : EscapeByte;
    p += 2;
  }
}
#else
void CopyPlain(const std::uint8_t*&, const std::uint8_t*, std::uint8_t*&, const std::uint8_t*) {}
void DecodePlain(const std::uint8_t*&, const std::uint8_t*, std::uint8_t*&) {}
#endif

}  // namespace

const std::uint8_t* FindSpecial(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::uint8_t* p = begin;
#if defined(__SSE2__)
  while (end - p >= 16) {
    const unsigned mask = SpecialMask(Load(p));
    if (mask != 0) {
      return p + __builtin_ctz(mask);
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
  std::uint8_t* o = out;
  const std::uint8_t* const outEnd = out + room;
  while (p < end && o < outEnd) {
    CopyPlain(p, end, o, outEnd);
    if (p == end || o == outEnd) {
      break;
    }
    if (*p > EscapeByte) {
      *o++ = *p++;  // the last few bytes, one at a time
      continue;
    }
    if (outEnd - o < 2) {
      break;
    }
    o[0] = EscapeByte;
    o[1] = CodeFor(*p);
    o += 2;
    ++p;
  }
  consumed = static_cast<std::size_t>(p - in);
  return static_cast<std::size_t>(o - out);
}

Decoded DecodeData(const std::uint8_t* in, std::size_t count, std::uint8_t* out) {
  const std::uint8_t* p = in;
  const std::uint8_t* const end = in + count;
  std::uint8_t* o = out;
  Decoded result;
  for (;;) {
    DecodePlain(p, end, o);
    while (p < end && *p > EscapeByte) {
      *o++ = *p++;
    }
    if (p == end) {
      result.stop = DecodeStop::End;
      break;
    }
    if (*p != EscapeByte) {
      result.stop = DecodeStop::RawNul;
      break;
    }
    if (end - p < 2) {
      result.stop = DecodeStop::OpenEscape;
      break;
    }
    if (p[1] == CodeNul) {
      *o++ = 0;
    } else if (p[1] == CodeEscape) {
      *o++ = EscapeByte;
    } else {
      result.stop = DecodeStop::Code;
      break;
    }
    p += 2;
  }
  result.consumed = static_cast<std::size_t>(p - in);
  result.written = static_cast<std::size_t>(o - out);
  return result;
}

bool UnescapeWhole(const std::uint8_t* in, std::size_t count, std::uint8_t* out, std::size_t& written) {
  const Decoded decoded = DecodeData(in, count, out);
  written = decoded.written;
  return decoded.stop == DecodeStop::End;
}

}  // namespace qv::transfer
