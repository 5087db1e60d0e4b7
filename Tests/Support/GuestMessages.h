// Builders of the guest's messages and batches, for feeding the parser and
// scripting devices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// A guest message: header with TagGuest and the payload length for `payload`,
// then the payload (the kind word first).
Bytes GuestMessage(const std::vector<std::uint32_t>& words, const std::string& tail = "");
Bytes GuestOutput(const std::string& text, std::uint32_t stream = 1);
Bytes GuestExit(std::uint32_t code);
Bytes GuestPong();

// Overwrites the 32-bit word at `offset`, in place or in a copy.
void PutWord(Bytes& bytes, std::size_t offset, std::uint32_t value);
Bytes WithWord(Bytes message, std::size_t offset, std::uint32_t value);

Bytes Concat(const std::vector<Bytes>& parts);

// Reads the little-endian word at `offset`.
std::uint32_t WordAt(const Bytes& bytes, std::size_t offset);
