// qv-bench-generate BYTES: writes BYTES of printable, non-NUL bytes to
// standard output as fast as the output takes them, then exits 0. The output
// benchmarks run it as the guest's command, so what they time is the path the
// bytes take, not the program making them.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "generate/GeneratorChunk.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv-bench-generate BYTES\n");
    return 2;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long remaining = std::strtoull(argv[1], &end, 10);
  if (*argv[1] == '\0' || *argv[1] == '-' || *end != '\0' || errno == ERANGE) {
    std::fprintf(stderr, "qv-bench-generate: '%s' is not a byte count\n", argv[1]);
    return 2;
  }
  // Lines of letters, so a captured sample is readable and never holds a NUL.
  std::vector<char> chunk(qvbench::GeneratorChunkBytes);
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = (i % 64 == 63) ? '\n' : static_cast<char>('a' + i % 26);
  }
  while (remaining > 0) {
    const std::size_t want = remaining < chunk.size() ? static_cast<std::size_t>(remaining) : chunk.size();
    const ssize_t n = write(STDOUT_FILENO, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::fprintf(stderr, "qv-bench-generate: write: %s\n", std::strerror(errno));
      return 1;
    }
    remaining -= static_cast<unsigned long long>(n);
  }
  return 0;
}
