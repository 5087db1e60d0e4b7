// The escape of data bytes, both ways: every byte value survives, escapes
// are never split to fit, and malformed escaped strings are refused.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ByteEscape.h"
#include "TransferWire.h"

namespace {

using qv::transfer::DecodeData;
using qv::transfer::DecodeStop;
using qv::transfer::EscapeSome;
using qv::transfer::FindSpecial;
using qv::transfer::UnescapeWhole;

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> Escape(const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out(2 * in.size() + 1);
  std::size_t consumed = 0;
  out.resize(EscapeSome(in.data(), in.size(), out.data(), out.size(), consumed));
  EXPECT_EQ(consumed, in.size());
  return out;
}

TEST(ByteEscape, EscapesOnlyNulAndTheEscapeByte) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain text\n", "plain text\n"},
      {std::string("\0", 1), "\x01" "0"},
      {"\x01", "\x01" "1"},
      {std::string("a\0\x01\x02z", 5), "a\x01" "0\x01" "1\x02z"},
      // Specials at every place of an eight-byte word and past it.
      {std::string("1234567\0" "89", 10), "1234567\x01" "089"},
      {std::string("12345678\x01", 9), "12345678\x01" "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Escape(Bytes(c.in)), Bytes(c.out)) << "input of " << c.in.size() << " bytes";
  }
}

TEST(ByteEscape, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> all;
  for (int round = 0; round < 3; ++round) {
    for (int value = 0; value < 256; ++value) {
      all.push_back(static_cast<std::uint8_t>(value));
    }
  }
  const std::vector<std::uint8_t> escaped = Escape(all);
  for (std::uint8_t byte : escaped) {
    ASSERT_NE(byte, 0) << "a NUL left in the escaped text";
  }
  std::vector<std::uint8_t> back(escaped.size());
  std::size_t written = 0;
  ASSERT_TRUE(UnescapeWhole(escaped.data(), escaped.size(), back.data(), written));
  back.resize(written);
  EXPECT_EQ(back, all);
}

TEST(ByteEscape, FillsTheRoomWithoutSplittingAnEscape) {
  const std::vector<std::uint8_t> in = Bytes(std::string("ab\0cd", 5));
  struct Case {
    std::size_t room;
    std::size_t written;
    std::size_t consumed;
  } cases[] = {{0, 0, 0}, {2, 2, 2}, {3, 2, 2}, {4, 4, 3}, {5, 5, 4}, {6, 6, 5}, {100, 6, 5}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(c.room + 1, 0xEE);
    std::size_t consumed = 99;
    EXPECT_EQ(EscapeSome(in.data(), in.size(), out.data(), c.room, consumed), c.written) << "room " << c.room;
    EXPECT_EQ(consumed, c.consumed) << "room " << c.room;
    EXPECT_EQ(out[c.room], 0xEE) << "written past the room of " << c.room;
  }
}

TEST(ByteEscape, RefusesMalformedStrings) {
  const std::string bad[] = {
      "\x01",                  // cut off
      "abc\x01",               // cut off after data
      "\x01" "2",              // an unknown code
      "\x01" "m",              // a stream code has no place in a data string
      std::string("a\0b", 3),  // a raw NUL
  };
  for (const std::string& text : bad) {
    std::vector<std::uint8_t> out(text.size() + 1);
    std::size_t written = 0;
    EXPECT_FALSE(UnescapeWhole(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), out.data(),
                               written))
        << "accepted a string of " << text.size() << " bytes";
  }
}

// The escape one byte at a time, as the wire defines it: what the scans
// that take sixteen bytes a step must agree with.
std::vector<std::uint8_t> EscapeByteByByte(const std::vector<std::uint8_t>& in, std::size_t room,
                                           std::size_t& consumed) {
  std::vector<std::uint8_t> out;
  consumed = 0;
  for (std::uint8_t byte : in) {
    const std::size_t need = byte <= 1 ? 2 : 1;
    if (out.size() + need > room) {
      break;
    }
    if (byte <= 1) {
      out.push_back(qv::transfer::EscapeByte);
      out.push_back(byte == 0 ? qv::transfer::CodeNul : qv::transfer::CodeEscape);
    } else {
      out.push_back(byte);
    }
    ++consumed;
  }
  return out;
}

TEST(ByteEscape, WideScansAgreeWithTheByteByByteEscape) {
  // Specials never, now and then (as in random bytes), and in runs, at
  // every offset from a sixteen-byte step's start and at the input's end.
  std::mt19937 random(11);
  const unsigned densities[] = {0, 128, 16, 2};
  for (unsigned density : densities) {
    for (std::size_t size : {1u, 15u, 16u, 17u, 31u, 33u, 64u, 100u, 1000u, 9000u}) {
      std::vector<std::uint8_t> in(size);
      for (auto& byte : in) {
        byte = static_cast<std::uint8_t>(2 + random() % 254);
        if (density != 0 && random() % density == 0) {
          byte = static_cast<std::uint8_t>(random() % 2);
        }
      }
      for (std::size_t room : {size / 2, size + 1, 2 * size + 2}) {
        std::size_t expectedConsumed = 0;
        const std::vector<std::uint8_t> expected = EscapeByteByByte(in, room, expectedConsumed);
        std::vector<std::uint8_t> out(room + 16, 0xEE);
        std::size_t consumed = 0;
        out.resize(EscapeSome(in.data(), in.size(), out.data(), room, consumed));
        ASSERT_EQ(out, expected) << size << " bytes, 1 in " << density << " special, room " << room;
        ASSERT_EQ(consumed, expectedConsumed) << size << " bytes, room " << room;

        std::vector<std::uint8_t> back(out.size());
        const qv::transfer::Decoded decoded = DecodeData(out.data(), out.size(), back.data());
        ASSERT_EQ(decoded.stop, DecodeStop::End);
        ASSERT_EQ(decoded.consumed, out.size());
        back.resize(decoded.written);
        ASSERT_EQ(back, std::vector<std::uint8_t>(in.begin(), in.begin() + static_cast<long>(consumed)))
            << size << " bytes, 1 in " << density << " special, room " << room;
      }
    }
  }
}

TEST(ByteEscape, DecodingStopsAtWhatIsNotData) {
  const std::string plain(40, 'p');  // past a sixteen-byte step
  struct Case {
    std::string in;
    DecodeStop stop;
    std::size_t consumed;
    std::size_t written;
  } cases[] = {
      {plain, DecodeStop::End, 40, 40},
      {plain + "\x01" "0" + plain, DecodeStop::End, 82, 81},
      {plain + "\x01" "o" + plain, DecodeStop::Code, 40, 40},
      {plain + "\x01" "0" "\x01" "m", DecodeStop::Code, 42, 41},
      {plain + "\x01", DecodeStop::OpenEscape, 40, 40},
      {plain + std::string("\0", 1) + plain, DecodeStop::RawNul, 40, 40},
      {std::string("\0", 1) + plain, DecodeStop::RawNul, 0, 0},
      {"\x01" "e", DecodeStop::Code, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(c.in.size());
    const qv::transfer::Decoded decoded =
        DecodeData(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size(), out.data());
    EXPECT_EQ(decoded.stop, c.stop) << "input of " << c.in.size() << " bytes";
    EXPECT_EQ(decoded.consumed, c.consumed) << "input of " << c.in.size() << " bytes";
    EXPECT_EQ(decoded.written, c.written) << "input of " << c.in.size() << " bytes";
  }
}

TEST(ByteEscape, FindSpecialStopsAtTheFirstOne) {
  for (std::size_t at = 0; at < 20; ++at) {
    std::vector<std::uint8_t> text(20, 'x');
    text[at] = at % 2 == 0 ? 0 : 1;
    if (at + 3 < text.size()) {
      text[at + 3] = 0;
    }
    EXPECT_EQ(FindSpecial(text.data(), text.data() + text.size()) - text.data(), static_cast<long>(at));
  }
  const std::vector<std::uint8_t> none(19, 0xFF);
  EXPECT_EQ(FindSpecial(none.data(), none.data() + none.size()), none.data() + none.size());
}

}  // namespace
