// The host's reading of the guest's answer stream: the same data and
// records however the texts are cut, and each fault refused.
#include <gtest/gtest.h>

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
