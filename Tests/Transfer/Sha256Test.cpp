// SHA-256 against the published test vectors, whole and in pieces. The
// suite runs twice: with the CPU's instructions where there are any, and
// with QV_SHA256_PORTABLE set.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Sha256.h"

namespace {

using qv::transfer::Sha256;

std::string HashOf(const std::string& text) {
  Sha256 sha;
  sha.Update(text.data(), text.size());
  return sha.FinishHex();
}

struct Vector {
  std::string input;
  const char* digest;
};

TEST(Sha256, KnownVectors) {
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Lengths about the padding's edges: 55, 56 and 64 bytes.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(HashOf(v.input), v.digest) << "input of " << v.input.size() << " bytes";
  }
}

TEST(Sha256, PiecesOfAnySizeGiveTheWholeHash) {
  std::mt19937 random(7);
  std::vector<unsigned char> data(100000);
  for (auto& byte : data) {
    byte = static_cast<unsigned char>(random());
  }
  Sha256 whole;
  whole.Update(data.data(), data.size());
  const std::string expected = whole.FinishHex();
  for (std::size_t maxPiece : {1u, 3u, 63u, 64u, 65u, 4097u}) {
    Sha256 pieces;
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

}  // namespace
