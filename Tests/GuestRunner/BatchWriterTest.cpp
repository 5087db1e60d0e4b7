// A put's writer, in this process: the bytes handed to it in pieces, as
// data steps hand them, arrive in a file in order and whole, hashed as
// they were written, across the edges of its two batches; a write that
// fails is told by the next call and by Finish; a writer dropped with a
// batch still being written waits for it and leaves a prefix, no garbage.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Operations/BatchWriter.h"
#include "Sha256.h"
#include "UniqueFd.h"

namespace {

using qv::UniqueFd;
using qv::runner::BatchWriter;
using qv::transfer::Sha256;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t Batch = BatchWriter::BatchBytes;
constexpr std::size_t Step = 8191;  // about a data step's decoded bytes

Bytes Random(std::size_t count) {
  std::mt19937 random(static_cast<unsigned>(count));
  Bytes bytes(count);
  for (auto& byte : bytes) {
    byte = static_cast<std::uint8_t>(random());
  }
  return bytes;
}

UniqueFd MemoryFile() {
  UniqueFd fd(::memfd_create("batch-writer-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(fd.Valid()) << std::strerror(errno);
  return fd;
}

Bytes Contents(int fd) {
  Bytes bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

std::string HashOf(const Bytes& bytes) {
  Sha256 hash;
  hash.Update(bytes.data(), bytes.size());
  return hash.FinishHex();
}

// Hands `bytes` over `piece` at a time, as data steps do: 0, or the
// first -errno a call gave.
int Feed(BatchWriter& writer, const Bytes& bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t count = std::min(piece, bytes.size() - at);
    std::uint8_t* space = nullptr;
    const int reserved = writer.Reserve(count, space);
    if (reserved < 0) {
      return reserved;
    }
    std::memcpy(space, bytes.data() + at, count);
    writer.Grow(count);
    at += count;
  }
  return 0;
}

TEST(BatchWriter, EveryByteArrivesInOrderAndHashedAcrossTheBatchEdges) {
  const struct {
    std::size_t size;
    std::size_t piece;
  } cases[] = {
      {0, Step},                  // nothing: no batch, no thread
      {1, Step},                  // written by Finish alone
      {Batch - 1, Step},          // one batch, never handed over
      {Batch, Batch},             // one piece that fills a batch exactly
      {Batch + 1, Batch},         // the next piece finds no room
      {2 * Batch, Step},          // both batches in use
      {5 * Batch + 3, Step},      // the loop waits for the thread, again and again
      {3 * Batch + 17, Batch},    // every piece a whole batch
  };
  for (const auto& c : cases) {
    const Bytes bytes = Random(c.size);
    UniqueFd file = MemoryFile();
    Sha256 hash;
    BatchWriter writer(file.Get(), hash);
    ASSERT_EQ(Feed(writer, bytes, c.piece), 0) << c.size;
    ASSERT_EQ(writer.Finish(), 0) << c.size;
    EXPECT_TRUE(Contents(file.Get()) == bytes) << c.size << " bytes in pieces of " << c.piece;
    EXPECT_EQ(hash.FinishHex(), HashOf(bytes)) << c.size << " bytes in pieces of " << c.piece;
  }
}

TEST(BatchWriter, AWriteThatFailsIsToldByTheNextCallAndByFinish) {
  // A sealed file takes no byte past its size: writes there fail (EPERM).
  const struct {
    const char* name;
    std::size_t room;
    std::size_t size;
  } cases[] = {
      {"the last, partial batch fails in Finish", 0, 100},
      {"the first handed batch fails", 0, 4 * Batch},
      {"a later handed batch fails", Batch + Batch / 2, 6 * Batch},
  };
  for (const auto& c : cases) {
    UniqueFd file = MemoryFile();
    ASSERT_EQ(::ftruncate(file.Get(), static_cast<off_t>(c.room)), 0);
    ASSERT_EQ(::fcntl(file.Get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK), 0) << std::strerror(errno);
    Sha256 hash;
    BatchWriter writer(file.Get(), hash);
    const int fed = Feed(writer, Random(c.size), Step);
    EXPECT_TRUE(fed == 0 || fed == -EPERM) << c.name << ": " << fed;
    EXPECT_EQ(writer.Finish(), -EPERM) << c.name;
    EXPECT_EQ(writer.Failure(), -EPERM) << c.name;
    // Once failed, it takes nothing more.
    std::uint8_t* space = nullptr;
    EXPECT_EQ(writer.Reserve(1, space), -EPERM) << c.name;
  }
}

TEST(BatchWriter, AWriterDroppedMidTransferLeavesAPrefixOfItsBytes) {
  const Bytes bytes = Random(7 * Batch + 5);
  UniqueFd file = MemoryFile();
  {
    Sha256 hash;
    BatchWriter writer(file.Get(), hash);
    ASSERT_EQ(Feed(writer, bytes, Step), 0);
    // Dropped without Finish, a batch likely still being written.
  }
  const Bytes written = Contents(file.Get());
  ASSERT_LE(written.size(), bytes.size());
  EXPECT_GE(written.size(), 5 * Batch) << "batches handed before the last were lost";
  EXPECT_TRUE(std::equal(written.begin(), written.end(), bytes.begin()));
}

}  // namespace
