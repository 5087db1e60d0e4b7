#include "Base64.h"

#include <array>
#include <cstdint>

namespace qvbench {
namespace {

constexpr const char* Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t Invalid = 0xFF;
constexpr std::uint8_t Padding = 0xFE;

constexpr std::array<std::uint8_t, 256> MakeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) {
    entry = Invalid;
  }
  for (std::uint8_t i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(Alphabet[i])] = i;
  }
  table['='] = Padding;
  return table;
}

constexpr std::array<std::uint8_t, 256> Table = MakeTable();

}  // namespace

bool DecodeBase64(const char* text, std::size_t count, std::string& out) {
  if (count % 4 != 0) {
    return false;
  }
  out.reserve(out.size() + count / 4 * 3);
  for (std::size_t i = 0; i < count; i += 4) {
    std::uint8_t v[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = Table[static_cast<unsigned char>(text[i + k])];
      if (v[k] == Invalid) {
        return false;
      }
    }
    // Padding may stand only in the last two places of the last group.
    const bool last = i + 4 == count;
    if (v[0] == Padding || v[1] == Padding || (v[2] == Padding && v[3] != Padding) ||
        ((v[2] == Padding || v[3] == Padding) && !last)) {
      return false;
    }
    out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
    if (v[2] != Padding) {
      out.push_back(static_cast<char>(((v[1] & 0x0F) << 4) | (v[2] >> 2)));
      if (v[3] != Padding) {
        out.push_back(static_cast<char>(((v[2] & 0x03) << 6) | v[3]));
      }
    }
  }
  return true;
}

void EncodeBase64(const unsigned char* bytes, std::size_t count, std::string& out) {
  out.reserve(out.size() + (count + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(Alphabet[v >> 18]);
    out.push_back(Alphabet[(v >> 12) & 63]);
    out.push_back(Alphabet[(v >> 6) & 63]);
    out.push_back(Alphabet[v & 63]);
  }
  if (i < count) {
    const bool two = count - i == 2;
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (two ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out.push_back(Alphabet[v >> 18]);
    out.push_back(Alphabet[(v >> 12) & 63]);
    out.push_back(two ? Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
}

}  // namespace qvbench
