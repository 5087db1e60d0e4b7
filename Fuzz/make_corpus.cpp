// Writes the seed corpora of the three fuzz targets:
//
//   make_corpus <dir>   ->  <dir>/guest_messages, <dir>/ping_answer, <dir>/run_request,
//                           <dir>/host_message
//
// Guest reads: each message kind, valid and not; reads and messages of each
// boundary size; payload and text lengths 0xFFFFFFE8 to 0xFFFFFFFF, where a
// 32-bit sum with the header would wrap; every truncated prefix of a valid
// batch. Ping answers: a pong, other kinds, the same boundary sizes. Run
// requests: counts from INT32_MIN to past the largest that fits, strings up to
// and past the limit, null vectors and entries, a refused block. Host frames
// for the runner: attach requests right and wrong, pings, kills and runs,
// their lengths off by one or wrapping, string areas short or overlong.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RunRequestInput.h"
#include "protocol/ChannelMessage.h"
#include "transport/AttachRequest.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::uint32_t SeedUnit = 7;
constexpr std::uint32_t BoundarySizes[] = {0, 23, 24, 27, 28, 31, 32, 35, 36, 8191, 8192};

void PutWord(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A guest message: header with `payloadLength`, then the kind and `rest`.
Bytes GuestMessage(std::uint32_t kind, const Bytes& rest, std::uint32_t payloadLength,
                   std::uint32_t tag = qv::TagGuest) {
  Bytes m;
  PutWord(m, tag);
  PutWord(m, 0);
  PutWord(m, qv::TagService);
  PutWord(m, SeedUnit);
  PutWord(m, payloadLength);
  PutWord(m, 0);
  PutWord(m, kind);
  Append(m, rest);
  return m;
}

Bytes Guest(std::uint32_t kind, const Bytes& rest = {}, std::uint32_t tag = qv::TagGuest) {
  // The kind word counts in the payload.
  const auto payload = static_cast<std::uint32_t>(qv::FixedMessageBytes - qv::HeaderBytes + rest.size());
  return GuestMessage(kind, rest, payload, tag);
}

Bytes Exit(std::uint32_t code) {
  Bytes rest;
  PutWord(rest, code);
  return Guest(qv::KindExit, rest);
}

Bytes Output(std::uint32_t stream, const std::string& text) {
  Bytes rest;
  PutWord(rest, stream);
  PutWord(rest, static_cast<std::uint32_t>(text.size()));
  rest.insert(rest.end(), text.begin(), text.end());
  return Guest(qv::KindOutput, rest);
}

Bytes Fill(std::size_t n) {
  Bytes bytes(n, 'x');
  return bytes;
}

std::string Text(std::size_t n) {
  std::string text(n, 'x');
  return text;
}

// The first `size` bytes of `message`, declaring just those.
Bytes Shortened(Bytes message, std::uint32_t size) {
  message.resize(size);
  const std::uint32_t payload = size - qv::HeaderBytes;
  for (int i = 0; i < 4; ++i) {
    message[qv::OffsetPayloadLength + i] = static_cast<std::uint8_t>(payload >> (8 * i));
  }
  return message;
}

// One message declaring exactly `size` bytes, of the kind that size suits;
// under 24 bytes, the start of an exit message.
Bytes MessageOfSize(std::uint32_t size) {
  if (size < qv::HeaderBytes) {
    Bytes m = Exit(0);
    m.resize(size);
    return m;
  }
  if (size >= qv::OutputMessageMinBytes) {
    return Output(qv::OutputStreamCombined, Text(size - qv::OutputMessageMinBytes));
  }
  return Shortened(Exit(0), size);  // 24..35: an exit, or a bare header
}

// A read of exactly `size` bytes of valid messages: an exit, outputs, and a
// last output whose text takes up what is left. `size` is at least 68.
Bytes BatchOfSize(std::uint32_t size) {
  Bytes read = Exit(1);
  constexpr std::size_t step = 100;
  while (size - read.size() >= 2 * step) {
    Append(read, Output(qv::OutputStreamCombined, Text(step - qv::OutputMessageMinBytes)));
  }
  Append(read, Output(qv::OutputStreamCombined, Text(size - read.size() - qv::OutputMessageMinBytes)));
  return read;
}

class Corpus {
 public:
  explicit Corpus(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

  void Add(const std::string& name, const Bytes& bytes) {
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "make_corpus: cannot write %s\n", (dir_ / name).c_str());
      failed_ = true;
    }
  }
  [[nodiscard]] bool Failed() const { return failed_; }

 private:
  fs::path dir_;
  bool failed_ = false;
};

std::string Hex(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

std::string Decimal(std::uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "%04u", value);
  return text;
}

void GuestReads(Corpus& c) {
  c.Add("exit", Exit(3));
  c.Add("output", Output(qv::OutputStreamCombined, "hello\n"));
  c.Add("output-empty", Output(qv::OutputStreamCombined, ""));
  c.Add("output-nul-inside", Output(qv::OutputStreamCombined, std::string("ab\0cd", 5)));
  c.Add("output-stream-0", Output(0, "zero"));
  c.Add("output-stream-2", Output(2, "two"));
  for (std::uint32_t kind : {0U, 1U, 2U, 3U, 6U, 7U}) {
    c.Add("kind-" + std::to_string(kind), Guest(kind));
  }
  c.Add("exit-host-tag", Guest(qv::KindExit, Bytes(4, 0), qv::TagHost));

  Bytes outputThenExit = Output(qv::OutputStreamCombined, "out");
  Append(outputThenExit, Exit(0));
  c.Add("output-then-exit", outputThenExit);
  Bytes exitThenOutput = Exit(0);
  Append(exitThenOutput, Output(qv::OutputStreamCombined, "late"));
  c.Add("exit-then-output", exitThenOutput);
  Bytes twoExits = Exit(1);
  Append(twoExits, Exit(2));
  c.Add("two-exits", twoExits);

  for (std::uint32_t size : BoundarySizes) {
    c.Add("size-" + Decimal(size) + "-message", MessageOfSize(size));
    if (size >= qv::HeaderBytes) {
      // Declares one byte more than the read holds.
      Bytes cut = MessageOfSize(size + 1);
      cut.resize(size);
      c.Add("size-" + Decimal(size) + "-cut", cut);
    }
    if (size >= qv::FixedMessageBytes && size < qv::OutputMessageMinBytes) {
      // An output too short for its stream or length word.
      c.Add("size-" + Decimal(size) + "-output", Shortened(Output(qv::OutputStreamCombined, ""), size));
    }
    if (size >= 2 * qv::OutputMessageMinBytes) {
      c.Add("size-" + Decimal(size) + "-batch", BatchOfSize(size));
    }
  }
  Bytes overlong = BatchOfSize(qv::MaxMessageBytes);
  overlong.push_back('x');
  c.Add("size-8193-batch", overlong);

  // Lengths whose sum with the header or the output's fixed part passes 2^32.
  for (std::uint64_t length = 0xFFFFFFE8; length <= 0xFFFFFFFF; ++length) {
    const auto word = static_cast<std::uint32_t>(length);
    Bytes rest;
    PutWord(rest, qv::OutputStreamCombined);
    PutWord(rest, 4);
    Append(rest, Fill(4));
    c.Add("payload-" + Hex(word), GuestMessage(qv::KindOutput, rest, word));
    Bytes huge;
    PutWord(huge, qv::OutputStreamCombined);
    PutWord(huge, word);
    Append(huge, Fill(4));
    c.Add("textlength-" + Hex(word), Guest(qv::KindOutput, huge));
  }

  // Every prefix of a valid batch, the whole one included.
  Bytes batch = Output(qv::OutputStreamCombined, "hello");
  Append(batch, Output(qv::OutputStreamCombined, ""));
  Append(batch, Output(qv::OutputStreamCombined, std::string("a\0b", 3)));
  Append(batch, Exit(0));
  Append(batch, Output(qv::OutputStreamCombined, "after"));
  for (std::size_t n = 0; n <= batch.size(); ++n) {
    c.Add("prefix-" + Decimal(static_cast<std::uint32_t>(n)), Bytes(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n)));
  }
}

void PingAnswers(Corpus& c) {
  const Bytes pong = Guest(qv::KindPong);
  c.Add("pong", pong);
  c.Add("pong-host-tag", Guest(qv::KindPong, {}, qv::TagHost));
  c.Add("pong-zero-header", [] {
    Bytes m(qv::FixedMessageBytes, 0);
    m[qv::OffsetKind] = qv::KindPong;
    return m;
  }());
  for (std::uint32_t kind : {0U, 1U, 3U, 4U, 5U, 6U, 0x102U}) {
    c.Add("kind-" + std::to_string(kind), Guest(kind));
  }
  for (std::uint32_t size : BoundarySizes) {
    Bytes answer = pong;
    answer.resize(size, 0);
    c.Add("size-" + Decimal(size), answer);
  }
  for (std::size_t n = 0; n < pong.size(); ++n) {
    c.Add("prefix-" + Decimal(static_cast<std::uint32_t>(n)), Bytes(pong.begin(), pong.begin() + static_cast<std::ptrdiff_t>(n)));
  }
}

// One run request input in the layout of RunRequestInput.h.
struct Strings {
  std::uint32_t repeat;
  std::string text;
};

Bytes RunInput(std::uint8_t flags, std::int32_t argc, const std::vector<Strings>& pool,
               std::uint16_t nullIndex = 0) {
  Bytes in{flags};
  PutWord(in, SeedUnit);
  PutWord(in, static_cast<std::uint32_t>(argc));
  in.push_back(static_cast<std::uint8_t>(nullIndex));
  in.push_back(static_cast<std::uint8_t>(nullIndex >> 8));
  for (const Strings& s : pool) {
    in.push_back(static_cast<std::uint8_t>(s.repeat));
    in.push_back(static_cast<std::uint8_t>(s.repeat >> 8));
    in.push_back(static_cast<std::uint8_t>(s.text.size()));
    in.insert(in.end(), s.text.begin(), s.text.end());
  }
  return in;
}

void RunRequests(Corpus& c) {
  // Empty strings that bring the request to exactly the limit.
  constexpr std::int32_t fillingEmpties = qv::MaxMessageBytes - qv::RunMessageMinBytes;
  // The longest single string that fits.
  constexpr std::uint32_t longestString = qv::MaxMessageBytes - qv::RunMessageMinBytes - 1;
  const std::vector<Strings> empty{{0, ""}};
  c.Add("argc-0", RunInput(0, 0, {}));
  c.Add("argc-minus-1", RunInput(0, -1, {{1, "never read"}}));
  c.Add("argc-min", RunInput(0, INT32_MIN, {}));
  c.Add("argc-max", RunInput(0, INT32_MAX, empty));
  c.Add("argc-largest", RunInput(0, runinput::MaxArgc, empty));
  c.Add("ls-l", RunInput(0, 2, {{1, "ls"}, {1, "-l"}}));
  c.Add("one-string", RunInput(0, 1, {{1, "hello"}}));
  c.Add("nul-inside", RunInput(0, 1, {{1, std::string("ab\0cd", 5)}}));
  c.Add("empties-fill", RunInput(0, fillingEmpties, empty));
  c.Add("empties-one-more", RunInput(0, fillingEmpties + 1, empty));
  c.Add("string-fits", RunInput(0, 1, {{longestString, "a"}}));
  c.Add("string-one-more", RunInput(0, 1, {{longestString + 1, "a"}}));
  c.Add("string-far-past", RunInput(0, 1, {{runinput::MaxStringBytes, "a"}}));
  c.Add("two-fill", RunInput(0, 2, {{4000, "b"}, {longestString - 4001, "c"}}));
  c.Add("two-one-more", RunInput(0, 2, {{4000, "b"}, {longestString - 4000, "c"}}));
  // One string making a request of each boundary size that can hold one.
  for (std::uint32_t size : BoundarySizes) {
    if (size > qv::RunMessageMinBytes) {
      const std::uint32_t length = size - qv::RunMessageMinBytes - 1;
      c.Add("total-" + Decimal(size), RunInput(0, 1, {{length, "s"}}));
    }
  }
  c.Add("many-strings", RunInput(0, 300, {{1, "x"}, {20, "yz"}, {0, ""}, {3, "abc"}}));
  c.Add("refused-block", RunInput(runinput::FlagRefuseBlock, 2, {{1, "ls"}, {1, "-l"}}));
  c.Add("refused-block-argc-0", RunInput(runinput::FlagRefuseBlock, 0, {}));
  c.Add("null-argv", RunInput(runinput::FlagNullArgv, 1, {{1, "x"}}));
  c.Add("null-argv-argc-0", RunInput(runinput::FlagNullArgv, 0, {}));
  c.Add("null-argv-negative", RunInput(runinput::FlagNullArgv, -5, {}));
  c.Add("null-entry", RunInput(runinput::FlagNullEntry, 3, {{1, "a"}, {1, "b"}}, 2));
  c.Add("null-entry-past-limit", RunInput(runinput::FlagNullEntry, fillingEmpties + 10, empty, 9000));
}

// A host message with the given kind and the bytes behind the kind word; its
// declared size is its real one unless `payloadLength` says otherwise.
Bytes HostMessage(std::uint32_t kind, const Bytes& rest, std::int64_t payloadLength = -1) {
  Bytes m;
  PutWord(m, qv::TagHost);
  PutWord(m, 0);
  PutWord(m, qv::TagService);
  PutWord(m, SeedUnit);
  PutWord(m, payloadLength >= 0 ? static_cast<std::uint32_t>(payloadLength)
                                : static_cast<std::uint32_t>(4 + rest.size()));
  PutWord(m, 0);
  PutWord(m, kind);
  Append(m, rest);
  return m;
}

Bytes RunStrings(std::uint32_t argc, const std::string& area) {
  Bytes rest;
  PutWord(rest, argc);
  rest.insert(rest.end(), area.begin(), area.end());
  return rest;
}

Bytes WithWordAt(Bytes bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return bytes;
}

void HostFrames(Corpus& c) {
  Bytes attach(qv::AttachRequestBytes, 0);
  attach = WithWordAt(attach, qv::AttachOffsetTarget, 3);
  attach = WithWordAt(attach, qv::AttachOffsetWordOne, qv::AttachWordOne);
  attach = WithWordAt(attach, qv::AttachOffsetService, qv::TagService);
  attach = WithWordAt(attach, qv::AttachOffsetUnit, SeedUnit);
  c.Add("attach", attach);
  c.Add("attach-word-one-0", WithWordAt(attach, qv::AttachOffsetWordOne, 0));
  c.Add("attach-other-service", WithWordAt(attach, qv::AttachOffsetService, qv::TagGuest));
  c.Add("attach-short", Bytes(attach.begin(), attach.end() - 1));
  Bytes longer = attach;
  longer.push_back(0);
  c.Add("attach-long", longer);

  const std::string args("sh\0-c\0echo hi\0", 14);
  c.Add("ping", HostMessage(qv::KindPing, {}));
  c.Add("kill", HostMessage(qv::KindKill, {}));
  c.Add("ping-with-payload", HostMessage(qv::KindPing, {0, 0, 0, 0}));
  c.Add("unknown-kind", HostMessage(qv::KindPong, {}));
  c.Add("guest-tag", WithWordAt(HostMessage(qv::KindPing, {}), qv::OffsetTag, qv::TagGuest));
  c.Add("other-service", WithWordAt(HostMessage(qv::KindPing, {}), qv::OffsetService, 0));
  c.Add("run", HostMessage(qv::KindRun, RunStrings(3, args)));
  c.Add("run-no-strings", HostMessage(qv::KindRun, RunStrings(0, "")));
  c.Add("run-empty-strings", HostMessage(qv::KindRun, RunStrings(3, std::string(3, '\0'))));
  c.Add("run-fewer-than-counted", HostMessage(qv::KindRun, RunStrings(4, args)));
  c.Add("run-more-than-counted", HostMessage(qv::KindRun, RunStrings(2, args)));
  c.Add("run-trailing-byte", HostMessage(qv::KindRun, RunStrings(3, args + "x")));
  c.Add("run-unterminated", HostMessage(qv::KindRun, RunStrings(1, "true")));
  c.Add("run-negative-count", HostMessage(qv::KindRun, RunStrings(0x80000000u, args)));
  c.Add("run-count-all-ones", HostMessage(qv::KindRun, RunStrings(0xFFFFFFFFu, args)));
  c.Add("run-without-count", HostMessage(qv::KindRun, {}));
  c.Add("run-largest", HostMessage(qv::KindRun, RunStrings(1, std::string(qv::MaxMessageBytes - 33, 'a') +
                                                                 std::string(1, '\0'))));
  const Bytes run = HostMessage(qv::KindRun, RunStrings(3, args));
  for (std::size_t size = 0; size < run.size(); size += 3) {
    c.Add("run-prefix-" + Decimal(static_cast<std::uint32_t>(size)), Bytes(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(size)));
  }
  for (std::uint32_t length : {0u, 3u, 5u, 0xFFFFFFE8u, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
    c.Add("ping-declares-" + Hex(length), HostMessage(qv::KindPing, {}, length));
  }
}

// A get's answer: the exit code's byte, then texts cut at each NUL.
void TransferAnswers(Corpus& c) {
  const auto answer = [](char exitByte, const std::vector<std::string>& texts) {
    Bytes bytes{static_cast<std::uint8_t>(exitByte)};
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) {
        bytes.push_back(0);
      }
      bytes.insert(bytes.end(), texts[i].begin(), texts[i].end());
    }
    return bytes;
  };
  const std::string hash = "H 5994471abb01112afcc18159f6cc74b4f511b99806da59b3caf5a9c173cacfc5";  // of "12345"
  c.Add("get", answer(0, {"\x01mF 5 644\n", "12345", "\x01m" + hash + "\n"}));
  c.Add("get-escaped", answer(0, {"\x01mF 3 600\n", "a\x01" "0\x01" "1", "\x01m" + hash + "\n"}));
  c.Add("get-error", answer(1, {"\x01mE path 2 No such file or directory\n"}));
  c.Add("get-long", answer(0, {"\x01mF 5 644\n", "123456", "\x01m" + hash + "\n"}));
  c.Add("get-streams", answer(0, {"\x01mF 5 644\n", "\x01" "e12\x01" "o345", "\x01m" + hash + "\n"}));
  c.Add("get-killed", answer(3, {"\x01mF 5 644\n", "12"}));
  c.Add("list", answer(0, {"\x01mD 755 .\n\x01mD 700 sub\n\x01mR 644 sub/a%20b\n", "\x01mL up ..%2F..\n",
                           "\x01mS fifo sub/p\n"}));
  c.Add("list-climbing", answer(0, {"\x01mD 755 .\n\x01mR 644 sub/../../x\n"}));
  c.Add("list-error", answer(1, {"\x01mE path 20 Not a directory\n"}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus <output directory>\n");
    return 2;
  }
  const fs::path root = argv[1];
  Corpus guest(root / "guest_messages");
  Corpus ping(root / "ping_answer");
  Corpus run(root / "run_request");
  Corpus host(root / "host_message");
  Corpus transfer(root / "transfer_answers");
  GuestReads(guest);
  PingAnswers(ping);
  RunRequests(run);
  HostFrames(host);
  TransferAnswers(transfer);
  return guest.Failed() || ping.Failed() || run.Failed() || host.Failed() || transfer.Failed() ? 1 : 0;
}
