// Standard base64 (RFC 4648, with padding), as the QEMU guest agent encodes
// captured output and file bytes both ways. Encoding and decoding are part
// of what a host pays for them.
#pragma once

#include <cstddef>
#include <string>

namespace qvbench {

// Appends the decoded bytes of text[0..count) to out; false on a character
// outside the alphabet or a length that is not a multiple of four.
bool DecodeBase64(const char* text, std::size_t count, std::string& out);

// Appends the encoding of bytes[0..count) to out.
void EncodeBase64(const unsigned char* bytes, std::size_t count, std::string& out);

}  // namespace qvbench
