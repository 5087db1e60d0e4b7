#include "CaseRunner.h"

#include <windows.h>

#include <cstdio>

void CaseContext::Fail(const std::string& why) { failures_.push_back(why); }

void CaseContext::Expect(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

void CaseContext::ExpectEqual(const std::string& what, std::uint64_t actual, std::uint64_t expected) {
  if (actual == expected) return;
  char line[160];
  std::snprintf(line, sizeof line, ": got %llu (0x%llX), expected %llu (0x%llX)",
                static_cast<unsigned long long>(actual), static_cast<unsigned long long>(actual),
                static_cast<unsigned long long>(expected), static_cast<unsigned long long>(expected));
  Fail(what + line);
}

void CaseContext::ExpectEqual(const std::string& what, const std::vector<std::string>& actual,
                              const std::vector<std::string>& expected) {
  if (actual != expected) Fail(what + ": got " + Describe(actual) + ", expected " + Describe(expected));
}

std::string Describe(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    if (i == 8 && texts.size() > 10) {
      out += "... " + std::to_string(texts.size() - 9) + " more";
      break;
    }
    out += "\"" + texts[i] + "\"";
  }
  return out + "]";
}

namespace {

struct Watchdog {
  HANDLE progress;        // auto-reset: set at every case start and end
  const char* current;    // the case running now
  unsigned limitMs;
  int passed;
  int failed;
};

Watchdog g_watchdog;

DWORD WINAPI WatchCases(void*) {
  for (;;) {
    if (WaitForSingleObject(g_watchdog.progress, g_watchdog.limitMs) == WAIT_TIMEOUT) {
      std::printf("FAIL %s: did not finish within %u ms\n", g_watchdog.current, g_watchdog.limitMs);
      std::printf("wine-host: %d passed, %d failed\n", g_watchdog.passed, g_watchdog.failed + 1);
      std::fflush(stdout);
      // The hung call may hold the loader lock: leave without detaching DLLs.
      TerminateProcess(GetCurrentProcess(), 3);
    }
  }
}

}  // namespace

int RunCases(const std::vector<const std::vector<TestCase>*>& tables,
             const std::vector<std::string>& groups, unsigned caseLimitMs) {
  g_watchdog.progress = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  g_watchdog.limitMs = caseLimitMs;
  g_watchdog.current = "(start)";
  HANDLE watcher = CreateThread(nullptr, 0, WatchCases, nullptr, 0, nullptr);
  if (!g_watchdog.progress || !watcher) {
    std::printf("FAIL (start): no watchdog, error %lu\n", GetLastError());
    return 1;
  }

  int ran = 0;
  for (const std::string& group : groups) {
    for (const std::vector<TestCase>* table : tables) {
      for (const TestCase& test : *table) {
        if (group != test.group && group != std::string(test.group) + "/" + test.name) continue;
        ++ran;
        g_watchdog.current = test.name;
        SetEvent(g_watchdog.progress);
        const DWORD start = GetTickCount();
        CaseContext context;
        test.body(context);
        const DWORD elapsed = GetTickCount() - start;
        SetEvent(g_watchdog.progress);
        if (context.Passed()) {
          ++g_watchdog.passed;
          std::printf("ok   %s/%s (%lu ms)\n", test.group, test.name, elapsed);
        } else {
          ++g_watchdog.failed;
          std::printf("FAIL %s/%s (%lu ms)\n", test.group, test.name, elapsed);
          for (const std::string& why : context.Failures()) std::printf("       %s\n", why.c_str());
        }
        std::fflush(stdout);
      }
    }
  }
  std::printf("wine-host: %d passed, %d failed\n", g_watchdog.passed, g_watchdog.failed);
  std::fflush(stdout);
  return ran ? g_watchdog.failed : -1;
}
