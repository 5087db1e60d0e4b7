// A check that stops the fuzzer at once: the failed condition is printed so
// the crash report says which property broke, then the process traps and
// libFuzzer saves the input.
#pragma once

#include <cstdio>

namespace fuzzcheck {

inline void Require(bool holds, const char* condition, const char* file, int line) {
  if (!holds) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, condition);
    __builtin_trap();
  }
}

}  // namespace fuzzcheck

#define FUZZ_REQUIRE(condition) ::fuzzcheck::Require((condition), #condition, __FILE__, __LINE__)

// For the harness's own bookkeeping loops (filling argument vectors, checking
// every byte of a block): left uninstrumented, so the fuzzer's feedback and
// time go to the code under test.
#define FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))
