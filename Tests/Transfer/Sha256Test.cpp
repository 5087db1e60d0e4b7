// SHA-256 against the published test vectors and at the edges of its
// padding, whole and in pieces, once with each kind of rounds: the
// portable ones always, the CPU's instructions where it has them (the
// case is skipped, and says so, on a CPU without).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Sha256.h"

namespace {

using qv::transfer::Sha256;
using qv::transfer::Sha256Rounds;

std::string Name(Sha256Rounds rounds) { return rounds == Sha256Rounds::Portable ? "Portable" : "Instructions"; }

class Sha256Both : public testing::TestWithParam<Sha256Rounds> {
 protected:
  void SetUp() override {
    if (GetParam() == Sha256Rounds::Instructions && !Sha256::InstructionsAvailable()) {
      GTEST_SKIP() << "this CPU has no SHA instructions";
    }
  }
  std::string HashOf(const std::string& text) const {
    Sha256 sha(GetParam());
    sha.Update(text.data(), text.size());
    return sha.FinishHex();
  }
};

// Bytes of every value, NULs among them, so that no length is all one byte.
std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>((i * 7 + 3) % 256);
  }
  return text;
}

struct Vector {
  std::string input;
  const char* digest;
};

TEST_P(Sha256Both, KnownVectors) {
  const Vector vectors[] = {
      // FIPS 180-4 examples and NIST's short and long messages.
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"\xbd", "68325720aabd7c82f30f554b313d0570c95accbb7dc4b5aae11204c08ffe732b"},
      {"\xc9\x8c\x8e\x55", "7abc22c0ae5af26ce93dbb94433a0e0b2e119d014f8e7f65bd56c61ccccd9504"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // About the padding's edges: the length fits in the last block up
      // to 55 bytes, needs another from 56, and a block ends at 64.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {Pattern(55), "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
      {Pattern(56), "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
      {Pattern(57), "35df609437dcfea3279283ab79fd554e2bf78f8f7ae2de532d8ee300b09e8f73"},
      {Pattern(63), "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
      {Pattern(64), "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
      {Pattern(65), "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
      // Several blocks, and the second block's padding edges.
      {Pattern(119), "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
      {Pattern(120), "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
      {Pattern(127), "a8d23e75d936f303d248888d9b165ee543f4cbafcad3c9dd2a79bd84faa11d07"},
      {Pattern(128), "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
      {Pattern(129), "307f8fc2c1622b92762e818d39a185d4d667ad49a4b07ceae1f4afa008a93ec4"},
      {Pattern(1000), "1e9bc38cbf860b9ec31918b065f9b52476c549a782e0e7990bed8ce3868d2371"},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(HashOf(v.input), v.digest) << "input of " << v.input.size() << " bytes";
  }
}

TEST_P(Sha256Both, PiecesOfAnySizeGiveTheWholeHash) {
  std::mt19937 random(7);
  std::vector<unsigned char> data(100000);
  for (auto& byte : data) {
    byte = static_cast<unsigned char>(random());
  }
  Sha256 whole(GetParam());
  whole.Update(data.data(), data.size());
  const std::string expected = whole.FinishHex();
  for (std::size_t maxPiece : {1u, 3u, 63u, 64u, 65u, 4097u}) {
    Sha256 pieces(GetParam());
    std::size_t at = 0;
    while (at < data.size()) {
      const std::size_t piece = std::min<std::size_t>(data.size() - at, 1 + random() % maxPiece);
      pieces.Update(data.data() + at, piece);
      at += piece;
    }
    EXPECT_EQ(pieces.FinishHex(), expected) << "pieces of up to " << maxPiece;
  }
  // Finish starts afresh: the object hashes the next input on its own.
  whole.Update("abc", 3);
  EXPECT_EQ(whole.FinishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

INSTANTIATE_TEST_SUITE_P(Rounds, Sha256Both, testing::Values(Sha256Rounds::Portable, Sha256Rounds::Instructions),
                         [](const testing::TestParamInfo<Sha256Rounds>& info) { return Name(info.param); });

TEST(Sha256, TheDefaultTakesTheInstructionsWhereThereAreAny) {
  // A transfer's rate rests on them; elsewhere it falls back.
  const Sha256Rounds expected =
      Sha256::InstructionsAvailable() ? Sha256Rounds::Instructions : Sha256Rounds::Portable;
  EXPECT_EQ(Name(Sha256().Rounds()), Name(expected));
  EXPECT_EQ(Name(Sha256(Sha256Rounds::Portable).Rounds()), "Portable");
  EXPECT_EQ(Name(Sha256(Sha256Rounds::Instructions).Rounds()), Name(expected));
}

}  // namespace
