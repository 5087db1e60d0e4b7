// When a loop polls a link for a transfer's next step: after each answer
// at first; after a poll that caught nothing, only once 1, 2, 4 ... up to
// MaxRest answers have gone by without one, and afresh once a poll
// catches a step; never on one CPU.
#include <sched.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Links/InputSpin.h"

namespace qv::runner {
namespace {

bool OneCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) <= 1;
}

// Answers that go by without a poll before the next one polls.
std::uint32_t AnswersUntilAPoll(InputSpin& spin) {
  InputSpin::Clock::time_point until{};
  std::uint32_t skipped = 0;
  while (!spin.Begin(until) && skipped <= 10 * InputSpin::MaxRest) {
    ++skipped;
  }
  return skipped;
}

TEST(InputSpin, MissesRestLongerEachTimeAndACatchStartsAfresh) {
  InputSpin spin;
  if (OneCpu()) {
    InputSpin::Clock::time_point until{};
    EXPECT_FALSE(spin.Begin(until)) << "polled with one CPU, where the host could not run meanwhile";
    return;
  }
  EXPECT_EQ(AnswersUntilAPoll(spin), 0u) << "the first answer polls";
  std::vector<std::uint32_t> rests;
  for (int miss = 0; miss < 9; ++miss) {
    spin.Missed();
    rests.push_back(AnswersUntilAPoll(spin));
  }
  EXPECT_EQ(rests, (std::vector<std::uint32_t>{1, 2, 4, 8, 16, 32, 64, 64, 64}));
  spin.Caught();
  EXPECT_EQ(AnswersUntilAPoll(spin), 0u) << "a catch keeps polling";
  spin.Missed();
  EXPECT_EQ(AnswersUntilAPoll(spin), 1u) << "after a catch, a miss rests from the start";

  // A poll lasts its window from when it begins.
  InputSpin::Clock::time_point until{};
  const auto before = InputSpin::Clock::now();
  ASSERT_TRUE(spin.Begin(until));
  const auto after = InputSpin::Clock::now();
  EXPECT_GE(until, before + InputSpin::Window);
  EXPECT_LE(until, after + InputSpin::Window);
}

}  // namespace
}  // namespace qv::runner
