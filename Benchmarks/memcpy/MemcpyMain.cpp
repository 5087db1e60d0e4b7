// qv-bench-memcpy: the 4 KiB aliasing trap of memcpy on this machine. The
// host copies each output text (up to 8192 - 36 bytes) out of the receive
// buffer into a fresh heap block; when that block happens to start just past
// a 4 KiB multiple of the source's address, the processor mistakes the
// copy's loads for loads of bytes it has just stored and stalls on each.
// This program times the same copy with the destination 16 bytes past such
// an alias and with it well apart, so the table shows what the trap costs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/Clock.h"
#include "common/Options.h"
#include "common/Process.h"
#include "common/Report.h"
#include "protocol/WireFormat.h"

namespace {

using namespace qvbench;

constexpr const char* Usage = "qv-bench-memcpy alias [--iterations N] [--repeat N]";

// The largest output text, and its place in a receive buffer.
constexpr std::size_t TextBytes = qv::MaxMessageBytes - qv::OffsetOutputText;
constexpr std::size_t SourceOffset = qv::OffsetOutputText;
constexpr std::size_t PageBytes = 4096;
constexpr std::size_t ArenaBytes = 1 << 16;
constexpr std::size_t TrapDistance = 16;
constexpr std::size_t ApartDistance = PageBytes / 2;

// Seconds per copy, each sample the mean over `repeat` back-to-back copies.
std::vector<double> TimeCopies(char* destination, const char* source, std::uint64_t iterations,
                               std::uint64_t repeat) {
  std::vector<double> samples;
  for (std::uint64_t i = 0; i < iterations; ++i) {
    const double start = Now();
    for (std::uint64_t r = 0; r < repeat; ++r) {
      std::memcpy(destination, source, TextBytes);
      // Keeps the compiler from merging or dropping the repeated copies.
      asm volatile("" : : "r"(destination) : "memory");
    }
    samples.push_back((Now() - start) / static_cast<double>(repeat));
  }
  return samples;
}

int Main(int argc, char** argv) {
  Options options(argc, argv, Usage);
  const auto iterations = options.Number("iterations", 2000);
  const auto repeat = options.Number("repeat", 100);
  options.Finish();
  if (options.Command() != "alias" || repeat == 0) {
    std::fprintf(stderr, "usage: %s\n", Usage);
    return 2;
  }
  auto* arena = static_cast<char*>(std::aligned_alloc(PageBytes, 2 * ArenaBytes));
  if (arena == nullptr) {
    Die("no memory for the copy arena");
  }
  std::memset(arena, 'a', 2 * ArenaBytes);
  const char* source = arena + SourceOffset;
  // A whole number of pages apart, plus the distance that matters.
  char* trapped = arena + ArenaBytes + SourceOffset + TrapDistance;
  char* apart = arena + ArenaBytes + SourceOffset + ApartDistance;
  PrintLatency("memcpy.apart", TimeCopies(apart, source, iterations, repeat));
  PrintLatency("memcpy.alias", TimeCopies(trapped, source, iterations, repeat));
  std::free(arena);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qvbench::RunGuarded([&] { return Main(argc, argv); });
}
