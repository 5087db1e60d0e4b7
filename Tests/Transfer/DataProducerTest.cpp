// A put's producer, in this process: the requests it gives, decoded and
// joined, are the source byte for byte, each within its room and, from a
// file, full but for the last; the hash is the source's; a pipe's bytes go
// out before more arrive; a failed read is told; a producer dropped while
// its thread waits (for a free request, for input) ends at once.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "ByteEscape.h"
#include "DataProducer.h"
#include "Sha256.h"
#include "UniqueFd.h"

namespace {

using qv::UniqueFd;
using qv::host::DataProducer;

constexpr std::size_t Room = 8150;  // about a data request's
constexpr auto Patience = std::chrono::seconds(10);

std::string Random(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) {
    // NULs and escape bytes dense, so that escapes meet every request's end.
    byte = static_cast<char>(random() % 4 == 0 ? 0 : random());
  }
  return bytes;
}

std::string HashOf(const std::string& bytes) {
  qv::transfer::Sha256 hash;
  hash.Update(bytes.data(), bytes.size());
  return hash.FinishHex();
}

UniqueFd FileHolding(const std::string& bytes) {
  char name[] = "/tmp/qv-data-producer-XXXXXX";
  UniqueFd fd(::mkstemp(name));
  EXPECT_TRUE(fd.Valid());
  ::unlink(name);
  EXPECT_EQ(::write(fd.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd.Get(), 0, SEEK_SET);
  return fd;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read.Reset(ends[0]);
    write.Reset(ends[1]);
  }
};

// One request decoded; its bytes count checked against what it holds.
std::string Decoded(const std::string& escaped, std::size_t bytes) {
  std::string out(escaped.size(), '\0');
  std::size_t count = 0;
  EXPECT_TRUE(qv::transfer::UnescapeWhole(reinterpret_cast<const std::uint8_t*>(escaped.data()), escaped.size(),
                                          reinterpret_cast<std::uint8_t*>(out.data()), count));
  out.resize(count);
  EXPECT_EQ(count, bytes);
  return out;
}

TEST(DataProducer, AFileArrivesWholeInFullRequestsWithItsHash) {
  const std::size_t sizes[] = {0,
                               1,
                               Room,
                               DataProducer::ReadBytes - 1,
                               DataProducer::ReadBytes + 1,
                               // more than the requests it may hold ahead
                               3 * DataProducer::Depth * Room + 5};
  for (const std::size_t size : sizes) {
    const std::string source = Random(size, static_cast<unsigned>(size));
    UniqueFd file = FileHolding(source);
    DataProducer producer(file.Get(), Room);
    ASSERT_EQ(producer.Start(), 0);
    std::string joined;
    std::string escaped;
    std::size_t bytes = 0;
    std::vector<std::size_t> lengths;
    int next = 0;
    while ((next = producer.Next(escaped, bytes)) == 1) {
      ASSERT_LE(escaped.size(), Room) << size;
      lengths.push_back(escaped.size());
      joined += Decoded(escaped, bytes);
    }
    ASSERT_EQ(next, 0) << size;
    EXPECT_TRUE(joined == source) << size << " bytes";
    EXPECT_EQ(producer.FinishHex(), HashOf(source)) << size;
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
      // Full: only an escape that did not fit is left over.
      EXPECT_GE(lengths[i], Room - 1) << size << " bytes, request " << i;
    }
  }
}

TEST(DataProducer, APipesBytesGoOutBeforeMoreArrive) {
  Pipe pipe;
  DataProducer producer(pipe.read.Get(), Room);
  ASSERT_EQ(producer.Start(), 0);
  std::string sent;
  std::string escaped;
  std::size_t bytes = 0;
  for (const std::size_t piece : {std::size_t{100}, 3 * Room}) {
    const std::string bytesNow = Random(piece, static_cast<unsigned>(piece));
    ASSERT_EQ(::write(pipe.write.Get(), bytesNow.data(), bytesNow.size()), static_cast<ssize_t>(bytesNow.size()));
    // The writer stays open: whatever was read must come without more.
    std::string got;
    while (got.size() < piece) {
      auto next = std::async(std::launch::async, [&] { return producer.Next(escaped, bytes); });
      if (next.wait_for(Patience) != std::future_status::ready) {
        pipe.write.Reset();  // ends the wait, so that the test can end
        next.wait();
        FAIL() << "read bytes were held back waiting for more (" << got.size() << " of " << piece << ")";
      }
      ASSERT_EQ(next.get(), 1);
      got += Decoded(escaped, bytes);
    }
    EXPECT_TRUE(got == bytesNow) << piece;
    sent += bytesNow;
  }
  pipe.write.Reset();
  EXPECT_EQ(producer.Next(escaped, bytes), 0);
  EXPECT_EQ(producer.FinishHex(), HashOf(sent));
}

TEST(DataProducer, AFailedReadIsToldAfterWhatWasRead) {
  UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.Valid());
  DataProducer producer(directory.Get(), Room);
  ASSERT_EQ(producer.Start(), 0);
  std::string escaped;
  std::size_t bytes = 0;
  EXPECT_EQ(producer.Next(escaped, bytes), -EISDIR);
  EXPECT_EQ(producer.Next(escaped, bytes), -EISDIR) << "told once, then forgotten";
}

TEST(DataProducer, ADroppedProducerEndsWhileItsThreadWaits) {
  const std::string big = Random(4 * DataProducer::Depth * Room, 7);
  UniqueFd file = FileHolding(big);
  Pipe idle;  // never written: the thread waits for input
  const struct {
    const char* name;
    int fd;
  } cases[] = {{"waiting for a free request", file.Get()}, {"waiting for input", idle.read.Get()}};
  for (const auto& c : cases) {
    auto dropped = std::async(std::launch::async, [&] {
      DataProducer producer(c.fd, Room);
      if (producer.Start() != 0) {
        return false;
      }
      if (c.fd == file.Get()) {
        std::string escaped;
        std::size_t bytes = 0;
        return producer.Next(escaped, bytes) == 1;
      }
      // Given time to reach its wait for input.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return true;
    });
    if (dropped.wait_for(Patience) != std::future_status::ready) {
      idle.write.Reset();  // the thread then sees the end, and the test can end
      dropped.wait();
      ADD_FAILURE() << c.name << ": the producer did not end";
      continue;
    }
    EXPECT_TRUE(dropped.get()) << c.name;
  }
}

}  // namespace
