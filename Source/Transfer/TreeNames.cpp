#include "TreeNames.h"

#include <sys/stat.h>

#include <cstdio>

namespace qv::transfer {
namespace {

constexpr char Hex[] = "0123456789ABCDEF";

bool Escaped(unsigned char c) { return c <= 0x20 || c == 0x7F || c == '%'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

}  // namespace

std::string EncodeTreeName(std::string_view raw) {
  std::string encoded;
  encoded.reserve(raw.size());
  for (char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (Escaped(byte)) {
      encoded += '%';
      encoded += Hex[byte >> 4];
      encoded += Hex[byte & 0xF];
    } else {
      encoded += c;
    }
  }
  return encoded;
}

bool DecodeTreeName(std::string_view encoded, std::string& raw) {
  raw.clear();
  raw.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      raw += encoded[i];
      continue;
    }
    if (encoded.size() - i < 3) {
      return false;
    }
    const int high = HexValue(encoded[i + 1]);
    const int low = HexValue(encoded[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) {
      return false;
    }
    raw += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

std::string ModeText(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode & 07777));
  return text;
}

const char* SkippedKind(mode_t mode) {
  if (S_ISFIFO(mode)) {
    return "fifo";
  }
  if (S_ISSOCK(mode)) {
    return "socket";
  }
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return "device";
  }
  return "other";
}

}  // namespace qv::transfer
