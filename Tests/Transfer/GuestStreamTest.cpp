// The host's reading of the guest's answer stream: the same data and
// records however the texts are cut, and each fault refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GuestStream.h"
#include "TransferWire.h"

namespace {

using qv::transfer::GuestStream;

struct Collect : qv::transfer::StreamSink {
  std::string out;
  std::string err;
  std::vector<std::string> records;
  bool stopAtRecord = false;
  void OnData(int stream, const std::uint8_t* bytes, std::size_t count) override {
    (stream == qv::transfer::StreamStdout ? out : err).append(reinterpret_cast<const char*>(bytes), count);
  }
  bool OnRecord(std::string_view record) override {
    records.emplace_back(record);
    return !stopAtRecord;
  }
};

// A sink that gives room for the data, as a get's receiver does: each
// room a block of exactly the bytes asked for, so that a write past it
// shows under the sanitizers. Data taken in place is read back out of the
// rooms only at the end: a later text decoded over it would show.
struct Rooms : Collect {
  struct Taken {
    int stream;
    const std::uint8_t* bytes;
    std::size_t count;
  };
  std::vector<std::unique_ptr<std::uint8_t[]>> rooms;
  std::vector<Taken> taken;
  std::size_t copied = 0;
  std::uint8_t* DataRoom(std::size_t count) override {
    rooms.emplace_back(new std::uint8_t[count == 0 ? 1 : count]);
    return rooms.back().get();
  }
  void OnData(int stream, const std::uint8_t* bytes, std::size_t count) override {
    if (!rooms.empty() && bytes == rooms.back().get()) {
      taken.push_back({stream, bytes, count});
    } else {
      ++copied;
      Collect::OnData(stream, bytes, count);
    }
  }
  void ReadBack() {
    for (const Taken& t : taken) {
      Collect::OnData(t.stream, t.bytes, t.count);
    }
  }
};

bool FeedText(GuestStream& stream, const std::string& text) {
  return stream.Feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

const std::string Sample = "\x01mF 5 644\nab\x01" "0c\x01" "1" "\x01" "eerr\x01" "o" "out\x01mH x\n";

TEST(GuestStream, CutAnywhereGivesTheSameResult) {
  for (std::size_t cut = 0; cut <= Sample.size(); ++cut) {
    Collect sink;
    GuestStream stream(sink);
    ASSERT_TRUE(FeedText(stream, Sample.substr(0, cut))) << "cut at " << cut;
    ASSERT_TRUE(FeedText(stream, Sample.substr(cut))) << "cut at " << cut;
    ASSERT_TRUE(stream.Finish()) << "cut at " << cut;
    EXPECT_EQ(sink.out, std::string("ab\0c\x01out", 8)) << "cut at " << cut;
    EXPECT_EQ(sink.err, "err") << "cut at " << cut;
    EXPECT_EQ(sink.records, (std::vector<std::string>{"F 5 644", "H x"})) << "cut at " << cut;
  }
}

TEST(GuestStream, DataDecodedIntoTheSinksRoomIsTheSameAndStaysPut) {
  // Data of one stream taken in place, in a text that goes on past it, and
  // so on: each piece in a room of its own, asked for after the last.
  for (std::size_t cut = 0; cut <= Sample.size(); ++cut) {
    Rooms sink;
    GuestStream stream(sink);
    ASSERT_TRUE(FeedText(stream, Sample.substr(0, cut))) << "cut at " << cut;
    ASSERT_TRUE(FeedText(stream, Sample.substr(cut))) << "cut at " << cut;
    ASSERT_TRUE(stream.Finish()) << "cut at " << cut;
    sink.ReadBack();
    EXPECT_EQ(sink.copied, 0u) << "cut at " << cut << ": data handed over outside its room";
    EXPECT_EQ(sink.out, std::string("ab\0c\x01out", 8)) << "cut at " << cut;
    EXPECT_EQ(sink.err, "err") << "cut at " << cut;
    EXPECT_EQ(sink.records, (std::vector<std::string>{"F 5 644", "H x"})) << "cut at " << cut;
  }
}

TEST(GuestStream, RefusesFaults) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"unknown code", "ab\x01z"},
      {"escape byte in a record", "\x01mE \x01 x\n"},
      {"record too long", "\x01m" + std::string(qv::transfer::MaxRecordBytes + 1, 'r') + "\n"},
      {"raw NUL", std::string("a\0", 2)},
  };
  for (const Case& c : cases) {
    Collect sink;
    GuestStream stream(sink);
    EXPECT_FALSE(FeedText(stream, c.text)) << c.what;
    EXPECT_TRUE(stream.Failed()) << c.what;
    EXPECT_FALSE(FeedText(stream, "more")) << c.what << ": taken after the fault";
    EXPECT_TRUE(sink.out.find("more") == std::string::npos) << c.what;
  }
  // A record of exactly the limit is fine.
  Collect sink;
  GuestStream stream(sink);
  EXPECT_TRUE(FeedText(stream, "\x01m" + std::string(qv::transfer::MaxRecordBytes, 'r') + "\n"));
}

TEST(GuestStream, RefusesAnEndInsideAnEscapeOrRecord) {
  for (const std::string text : {"ab\x01", "\x01mF 1"}) {
    Collect sink;
    GuestStream stream(sink);
    EXPECT_TRUE(FeedText(stream, text));
    EXPECT_FALSE(stream.Finish()) << "ended after " << text.size() << " bytes";
  }
}

TEST(GuestStream, ASinkThatStopsEndsTheStream) {
  Collect sink;
  sink.stopAtRecord = true;
  GuestStream stream(sink);
  EXPECT_FALSE(FeedText(stream, "\x01mbad\nafter"));
  EXPECT_EQ(sink.out, "");
}

}  // namespace
