// The pipeline that hashes a stream, and hands it to a consumer, on
// threads of their own: what the consumer takes and what the hash covers
// are the producer's bytes, in order, whatever the stream's length and
// however the buffers were filled; a buffer is filled again only once the
// hash and the consumer are both done with it; a consumer that fails is
// called no more and its error stays; where no thread can be had (a run's
// process limit) all of it is done on the caller's thread.
#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "HashPipeline.h"
#include "Sha256.h"

namespace {

using qv::transfer::HashPipeline;
using qv::transfer::PipelineShape;

constexpr PipelineShape Small{4096, 3};

std::string HashOf(const std::string& bytes) {
  qv::transfer::Sha256 sha;
  sha.Update(bytes.data(), bytes.size());
  return sha.FinishHex();
}

// Bytes that differ from buffer to buffer, so that one overwritten too
// early shows.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + i / 4096) % 251);
  }
  return bytes;
}

// Feeds `input` in pieces of `piece` bytes, submitting each full buffer.
void Feed(HashPipeline& pipeline, const std::string& input, std::size_t piece) {
  std::size_t at = 0;
  while (at < input.size()) {
    const std::size_t take = std::min({piece, input.size() - at, pipeline.Room()});
    std::memcpy(pipeline.Space(), input.data() + at, take);
    pipeline.Grow(take);
    at += take;
    if (pipeline.Room() == 0) {
      pipeline.Submit();
    }
  }
}

TEST(HashPipeline, TheHashAndTheConsumerTakeEveryByteInOrder) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t piece;
  };
  const Case cases[] = {
      {"an empty stream", 0, 1},
      {"less than a buffer (no threads)", 100, 7},
      {"exactly one buffer", Small.bufferBytes, Small.bufferBytes},
      {"many buffers and a tail, in odd pieces", 37 * Small.bufferBytes + 123, 1000},
      {"many buffers, whole", 64 * Small.bufferBytes, Small.bufferBytes},
  };
  for (const Case& c : cases) {
    const std::string input = Pattern(c.size);
    for (const bool withConsumer : {false, true}) {
      std::string consumed;
      qv::transfer::PipelineConsumer consumer;
      if (withConsumer) {
        consumer = [&consumed](const std::uint8_t* bytes, std::size_t count) {
          consumed.append(reinterpret_cast<const char*>(bytes), count);
          return 0;
        };
      }
      HashPipeline pipeline(Small, consumer);
      Feed(pipeline, input, c.piece);
      EXPECT_EQ(pipeline.FinishHex(), HashOf(input)) << c.name << (withConsumer ? ", with a consumer" : "");
      if (withConsumer) {
        EXPECT_TRUE(consumed == input) << c.name << ": the consumer took " << consumed.size() << " of "
                                       << input.size() << " bytes, or others";
        EXPECT_EQ(pipeline.ConsumerError(), 0) << c.name;
      }
    }
  }
}

TEST(HashPipeline, ASlowConsumerStillHoldsItsBufferAgainstTheProducer) {
  // The consumer looks at each buffer a while after it was handed over:
  // had the producer been given it back once hashed, it would have
  // written the next bytes over it meanwhile.
  const std::string input = Pattern(40 * Small.bufferBytes);
  std::string consumed;
  HashPipeline pipeline(Small, [&consumed](const std::uint8_t* bytes, std::size_t count) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    consumed.append(reinterpret_cast<const char*>(bytes), count);
    return 0;
  });
  Feed(pipeline, input, Small.bufferBytes);
  pipeline.Drain();
  EXPECT_TRUE(consumed == input) << "the consumer took " << consumed.size() << " bytes, not the producer's";
  EXPECT_EQ(pipeline.FinishHex(), HashOf(input));
}

TEST(HashPipeline, AConsumerThatFailsIsCalledNoMoreAndItsErrorStays) {
  struct Case {
    const char* name;
    std::size_t size;
    int failAt;  // the call that fails, from 1
  };
  const Case cases[] = {
      {"the only buffer, on the caller's thread", 100, 1},
      {"the first of many", 20 * Small.bufferBytes, 1},
      {"one in the middle", 20 * Small.bufferBytes, 7},
      {"the tail", 3 * Small.bufferBytes + 5, 4},
  };
  for (const Case& c : cases) {
    int calls = 0;
    HashPipeline pipeline(Small, [&calls, &c](const std::uint8_t*, std::size_t) {
      return ++calls == c.failAt ? -ENOSPC : 0;
    });
    Feed(pipeline, Pattern(c.size), 512);
    pipeline.Drain();
    EXPECT_EQ(pipeline.ConsumerError(), -ENOSPC) << c.name;
    EXPECT_EQ(calls, c.failAt) << c.name << ": calls after the failure";
    // The producer is never stuck behind a consumer that failed.
    Feed(pipeline, Pattern(5 * Small.bufferBytes), Small.bufferBytes);
    pipeline.Drain();
    EXPECT_EQ(calls, c.failAt) << c.name;
  }
}

// Whether any process runs under real uid `uid` now.
bool UidHasProcesses(uid_t uid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return true;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) == 0) {
        found = found || std::stoul(line.substr(4)) == uid;
        break;
      }
    }
  }
  ::closedir(proc);
  return found;
}

TEST(HashPipeline, WithoutThreadsEverythingIsDoneOnTheCallersThread) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as a user with no processes";
  }
  // A throwaway uid owning no process, limited to the one it is about to
  // own: no thread can be started under it.
  uid_t uid = 4300 + static_cast<uid_t>(::getpid() % 500);
  while (UidHasProcesses(uid)) {
    ++uid;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit one{1, 1};
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
        ::setrlimit(RLIMIT_NPROC, &one) != 0) {
      ::_exit(3);
    }
    try {
      std::thread([] {}).join();
      ::_exit(4);  // a thread after all: this case cannot be shown here
    } catch (const std::system_error&) {
    }
    // Whatever happens, the child never returns into the test runner.
    try {
      const std::string input = Pattern(20 * Small.bufferBytes + 77);
      std::string consumed;
      HashPipeline pipeline(Small, [&consumed](const std::uint8_t* bytes, std::size_t count) {
        consumed.append(reinterpret_cast<const char*>(bytes), count);
        return 0;
      });
      Feed(pipeline, input, 1000);
      const bool hashed = pipeline.FinishHex() == HashOf(input);
      ::_exit(hashed && consumed == input ? 0 : 1);
    } catch (...) {
      ::_exit(5);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the pipeline died without threads (status " << status << ")";
  if (WEXITSTATUS(status) == 4) {
    GTEST_SKIP() << "the process limit did not hold back a thread here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "3: could not become the throwaway user; 1: wrong hash or bytes; 5: the pipeline threw";
}

}  // namespace
