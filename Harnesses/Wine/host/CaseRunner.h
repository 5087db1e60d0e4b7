// A small case runner for the Wine test host: each case is a function that
// records failures in its context; the runner prints one line per case and a
// closing "N passed, N failed" line, and a watchdog ends the process if a
// case hangs, naming it, so the suite never waits forever.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CaseContext {
 public:
  void Fail(const std::string& why);
  void Expect(bool ok, const std::string& what);
  void ExpectEqual(const std::string& what, std::uint64_t actual, std::uint64_t expected);
  void ExpectEqual(const std::string& what, const std::vector<std::string>& actual,
                   const std::vector<std::string>& expected);
  bool Passed() const { return failures_.empty(); }
  const std::vector<std::string>& Failures() const { return failures_; }

 private:
  std::vector<std::string> failures_;
};

struct TestCase {
  const char* group;  // the cases of one group run in one program start
  const char* name;
  void (*body)(CaseContext&);
};

// Runs every case of the named groups ("driver", or one case as
// "driver/RunAnswered") in order; returns the number failed, or -1 when no
// case matched.
int RunCases(const std::vector<const std::vector<TestCase>*>& tables,
             const std::vector<std::string>& groups, unsigned caseLimitMs);

// Texts joined for messages: ["a", "b"].
std::string Describe(const std::vector<std::string>& texts);
