// The byte layout of a fuzz_run_request input, shared by the target that
// decodes it and the corpus generator that writes seeds in it.
//
//   byte 0      flags (below)
//   bytes 1-4   unitId, little-endian
//   bytes 5-8   argc, little-endian signed. argv must really hold argc
//               entries, so a positive value above MaxArgc is folded to
//               value % FoldedArgcs: such values come mostly from random
//               bytes, and counts in the thousands, slow to run, come from
//               the seeds and their mutations instead
//   bytes 9-10  index of the null entry (taken modulo argc) when FlagNullEntry
//   then        string pool: repeated records of
//                 repeat (2 bytes, little-endian), n (1 byte), n bytes of text
//               each string is its text repeated `repeat` times, cut at
//               MaxStringBytes; the text may hold NULs, which end the string
//               early as they would in C. A record cut short by the end of the
//               input keeps what is there.
//
// argv[i] is pool string i % (pool size); an empty pool is one empty string.
// Missing header bytes read as zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace runinput {

inline constexpr std::uint8_t FlagRefuseBlock = 1;  // the request block's allocation fails
inline constexpr std::uint8_t FlagNullArgv = 2;     // argv itself is null
inline constexpr std::uint8_t FlagNullEntry = 4;    // one of the first argc entries is null

inline constexpr std::size_t HeaderBytes = 11;
inline constexpr std::int32_t MaxArgc = 16384;  // twice the 8160 empty strings that fill a request
inline constexpr std::int32_t FoldedArgcs = 256;
inline constexpr std::size_t MaxStringBytes = 16384;  // twice a whole request
inline constexpr std::size_t MaxPoolStrings = 64;

}  // namespace runinput
