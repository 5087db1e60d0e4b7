// The guest link's frame splitter fed streams as a socket may deliver them:
// whole, cut in two at every byte, and one byte at a time. Each call sees
// only the bytes that have arrived, copied into a buffer of exactly that
// size, so a read past them is caught by the address sanitizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "GuestMessages.h"
#include "LinkFrame.h"
#include "LinkFrames.h"

namespace {

using qv::link::CutFrame;
using qv::link::CutResult;
using qv::link::MaxFrameBytes;

// What a reader recovers from a stream delivered in pieces.
struct Reassembled {
  std::vector<Bytes> frames;
  bool tooLong = false;
  std::size_t deliveredAtTooLong = 0;  // stream bytes delivered when TooLong came
  std::size_t leftOver = 0;            // bytes held at the end, not yet a frame
};

// Delivers `stream` in pieces ending at each of `cuts` (ascending, the last
// one the stream's size), cutting every whole frame out after each piece.
Reassembled Reassemble(const Bytes& stream, const std::vector<std::size_t>& cuts) {
  Reassembled out;
  Bytes held;
  std::size_t delivered = 0;
  for (std::size_t cut : cuts) {
    held.insert(held.end(), stream.begin() + static_cast<std::ptrdiff_t>(delivered),
                stream.begin() + static_cast<std::ptrdiff_t>(cut));
    delivered = cut;
    for (;;) {
      const Bytes exact(held);  // no slack behind the received bytes
      const qv::link::FrameCut frame = CutFrame(exact.data(), exact.size());
      if (frame.result == CutResult::TooLong) {
        out.tooLong = true;
        out.deliveredAtTooLong = delivered;
        out.leftOver = held.size();
        return out;
      }
      if (frame.result == CutResult::NeedMore) {
        if (exact.size() >= LengthWordBytes) {
          EXPECT_EQ(frame.length, WordAt(exact, 0)) << "the declared length, once its word is in";
        }
        break;
      }
      EXPECT_EQ(frame.consumed, LengthWordBytes + frame.length);
      EXPECT_EQ(frame.body, exact.data() + LengthWordBytes);
      out.frames.emplace_back(frame.body, frame.body + frame.length);
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(frame.consumed));
    }
  }
  out.leftOver = held.size();
  return out;
}

Bytes Patterned(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return bytes;
}

Bytes Stream(const std::vector<Bytes>& frames) {
  Bytes stream;
  for (const Bytes& frame : frames) {
    const Bytes framed = Framed(frame);
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  return stream;
}

// Every way the tests deliver a stream of `size` bytes.
std::vector<std::vector<std::size_t>> Deliveries(std::size_t size) {
  std::vector<std::vector<std::size_t>> deliveries;
  for (std::size_t split = 0; split <= size; ++split) {
    deliveries.push_back({split, size});
  }
  std::vector<std::size_t> byteByByte;
  for (std::size_t end = 1; end <= size; ++end) {
    byteByByte.push_back(end);
  }
  deliveries.push_back(byteByByte);
  return deliveries;
}

std::string Describe(const std::vector<std::size_t>& cuts) {
  return cuts.size() == 2 ? "split at " + std::to_string(cuts[0]) : "byte by byte";
}

TEST(LinkFrameCut, ValidStreamsComeBackFrameForFrameHoweverTheyArrive) {
  const struct {
    const char* name;
    std::vector<Bytes> frames;
  } cases[] = {
      {"one frame", {Patterned(28, 1)}},
      {"several frames, one of them empty", {Patterned(264, 2), Bytes{}, Patterned(4, 3), Patterned(36, 4)}},
      {"a frame of the largest length", {Patterned(MaxFrameBytes, 5)}},
      {"the largest frame between small ones", {Patterned(4, 6), Patterned(MaxFrameBytes, 7), Patterned(28, 8)}},
  };
  for (const auto& c : cases) {
    const Bytes stream = Stream(c.frames);
    for (const std::vector<std::size_t>& cuts : Deliveries(stream.size())) {
      SCOPED_TRACE(std::string(c.name) + ", " + Describe(cuts));
      const Reassembled got = Reassemble(stream, cuts);
      ASSERT_FALSE(got.tooLong);
      ASSERT_EQ(got.frames, c.frames);
      ASSERT_EQ(got.leftOver, 0u);
    }
  }
}

TEST(LinkFrameCut, ATooLongLengthWordStopsTheStreamAsSoonAsItIsIn) {
  const std::vector<Bytes> before = {Patterned(28, 9), Bytes{}, Patterned(MaxFrameBytes, 10)};
  const struct {
    const char* name;
    std::uint32_t length;
  } words[] = {{"one over the limit", MaxFrameBytes + 1}, {"all ones", 0xFFFFFFFFu}};
  for (const auto& word : words) {
    // The bad word after 0, 1, 2 and 3 good frames, with a few bytes behind
    // it that must not matter.
    for (std::size_t good = 0; good <= before.size(); ++good) {
      const std::vector<Bytes> frames(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(good));
      Bytes stream = Stream(frames);
      const std::size_t wordAt = stream.size();
      Bytes bad(LengthWordBytes);
      PutWord(bad, 0, word.length);
      stream.insert(stream.end(), bad.begin(), bad.end());
      stream.insert(stream.end(), {1, 2, 3, 4, 5});
      for (const std::vector<std::size_t>& cuts : Deliveries(stream.size())) {
        SCOPED_TRACE(std::string(word.name) + " after " + std::to_string(good) + " frames, " + Describe(cuts));
        const Reassembled got = Reassemble(stream, cuts);
        ASSERT_EQ(got.frames, frames);
        ASSERT_TRUE(got.tooLong);
        // Byte by byte the word's last byte tells; in two pieces, the first
        // piece that completes the word.
        std::size_t expected = wordAt + LengthWordBytes;
        if (cuts.size() == 2) {
          expected = cuts[0] >= expected ? cuts[0] : stream.size();
        }
        ASSERT_EQ(got.deliveredAtTooLong, expected);
      }
    }
  }
}

TEST(LinkFrameCut, TheLimitIsTheCallersAndInclusive) {
  const struct {
    std::uint32_t length;
    std::uint32_t limit;
    CutResult result;
  } cases[] = {
      {0, 0, CutResult::Frame},   {1, 0, CutResult::TooLong},    {16, 16, CutResult::Frame},
      {17, 16, CutResult::TooLong}, {MaxFrameBytes, MaxFrameBytes, CutResult::Frame},
  };
  for (const auto& c : cases) {
    const Bytes framed = Framed(Bytes(c.length, 0xAB));
    const qv::link::FrameCut cut = CutFrame(framed.data(), framed.size(), c.limit);
    EXPECT_EQ(cut.result, c.result) << c.length << " against " << c.limit;
    EXPECT_EQ(cut.length, c.length);
  }
}

}  // namespace
