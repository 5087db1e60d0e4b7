// Data bytes in texts that cannot hold a NUL: 0x00 and the escape byte are
// written as the escape byte and a code (TransferWire.h); every other byte
// stands for itself, so text costs nothing and random bytes 1/128 more.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::transfer {

// The first byte of [begin, end) that must be escaped, or end.
const std::uint8_t* FindSpecial(const std::uint8_t* begin, const std::uint8_t* end);

// Escapes as much of `in` as fits in `room` bytes of `out`, never splitting
// an escape; sets `consumed` to the input taken. Returns the bytes written.
std::size_t EscapeSome(const std::uint8_t* in, std::size_t count, std::uint8_t* out, std::size_t room,
                       std::size_t& consumed);

// Why DecodeData stopped.
enum class DecodeStop {
  End,        // all of the input is decoded
  OpenEscape, // the input's last byte is the escape byte: its code is yet to come
  Code,       // at an escape with a code other than the two data codes
  RawNul,     // at a raw NUL, which no escaped text holds
};

struct Decoded {
  DecodeStop stop = DecodeStop::End;
  std::size_t consumed = 0;  // input bytes taken; at the stop's byte for Code, RawNul, OpenEscape
  std::size_t written = 0;   // data bytes put in `out`
};

// Decodes data bytes from `in` into `out` (which holds at least `count`
// bytes: decoding never grows) up to the first byte that is not data.
Decoded DecodeData(const std::uint8_t* in, std::size_t count, std::uint8_t* out);

// Decodes one whole escaped string (no stream codes in it) into `out`,
// which holds at least `count` bytes. False for an escape byte with a
// code other than the two data codes, or one at the very end.
bool UnescapeWhole(const std::uint8_t* in, std::size_t count, std::uint8_t* out, std::size_t& written);

}  // namespace qv::transfer
