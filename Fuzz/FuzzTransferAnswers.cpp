// Fuzzes the host's reading of what the guest answers a get with: the
// input is the run's output, its texts cut at each NUL (a NUL cannot pass
// a text), its first byte the exit code. The get's own receiver takes the
// texts as the library hands them over and judges the end; its bytes go
// to /dev/null; a tree get's listing receiver takes the same texts.
// Properties: a get or listing judged whole had exit code 0; every entry
// of a listing judged whole stays inside the tree (no part empty, "." or
// "..", none with a NUL); and the answer stream decodes to the same data
// and records however it is cut.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "GetReceiver.h"
#include "TreeListing.h"

namespace {

struct Collect final : qv::transfer::StreamSink {
  std::string streams[3];
  std::vector<std::string> records;
  void OnData(int stream, const std::uint8_t* bytes, std::size_t count) override {
    streams[stream == qv::transfer::StreamStderr ? 2 : 1].append(reinterpret_cast<const char*>(bytes), count);
  }
  bool OnRecord(std::string_view record) override {
    records.emplace_back(record);
    return true;
  }
};

FUZZ_NO_COVERAGE std::vector<std::string> Texts(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> texts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      texts.emplace_back();
    } else {
      texts.back() += static_cast<char>(data[i]);
    }
  }
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::uint32_t exitCode = data[0] % 4 == 3 ? 137 : data[0] % 4;
  const std::vector<std::string> texts = Texts(data + 1, size - 1);

  qv::host::FileReceiver receiver(nullptr, 1, devNull, qv::host::Progress{});
  for (const std::string& text : texts) {
    receiver.OnText(text.c_str(), text.size());
  }
  const qv::host::Result result = receiver.Judge(exitCode, "remote 'x'", "local");
  FUZZ_REQUIRE(!result.Ok() || exitCode == 0);
  FUZZ_REQUIRE(result.message.find('\n') == std::string::npos);

  qv::host::ListingReceiver listing(nullptr, 1);
  for (const std::string& text : texts) {
    listing.OnText(text.c_str(), text.size());
  }
  const qv::host::Result listed = listing.Judge(exitCode, "remote 'x'");
  FUZZ_REQUIRE(!listed.Ok() || exitCode == 0);
  FUZZ_REQUIRE(listed.message.find('\n') == std::string::npos);
  if (listed.Ok()) {
    FUZZ_REQUIRE(!listing.Entries().empty() && listing.Entries()[0].parts.empty());
    for (std::size_t i = 1; i < listing.Entries().size(); ++i) {
      const qv::host::TreeEntry& entry = listing.Entries()[i];
      FUZZ_REQUIRE(!entry.parts.empty());
      for (const std::string& part : entry.parts) {
        FUZZ_REQUIRE(!part.empty() && part != "." && part != "..");
        FUZZ_REQUIRE(part.find('\0') == std::string::npos && part.find('/') == std::string::npos);
      }
    }
  }

  // The stream, whole and one text at a time.
  std::string whole;
  for (const std::string& text : texts) {
    whole += text;
  }
  Collect once;
  qv::transfer::GuestStream oneGo(once);
  const bool wholeOk = oneGo.Feed(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size()) && oneGo.Finish();
  Collect pieces;
  qv::transfer::GuestStream cut(pieces);
  bool cutOk = true;
  for (const std::string& text : texts) {
    cutOk = cut.Feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) && cutOk;
  }
  cutOk = cut.Finish() && cutOk;
  FUZZ_REQUIRE(wholeOk == cutOk);
  if (wholeOk) {
    FUZZ_REQUIRE(once.records == pieces.records);
    FUZZ_REQUIRE(once.streams[1] == pieces.streams[1] && once.streams[2] == pieces.streams[2]);
  }
  return 0;
}
