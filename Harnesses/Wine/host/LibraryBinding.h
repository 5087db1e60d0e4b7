// The DLL as a host program sees it: loaded by name, its four exports bound
// by their decorated names and called through standard-call pointers. Every
// call is made by CallStdcall, which also measures the stack: a call that
// leaves it unbalanced is counted as a stack fault and fails the case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

#include "CaseRunner.h"

inline constexpr const char* LibraryName = "QV-VMCommand-Native.dll";

using OutputCallbackFunction = void(__stdcall*)(const char* text);
using AttachFunction = void*(__stdcall*)(std::uint32_t attachTarget, std::uint32_t unitId);
using KillFunction = std::uint32_t(__stdcall*)(void* channel, std::uint32_t unitId);
using PingFunction = std::uint32_t(__stdcall*)(void* channel, std::uint32_t unitId);
using RunFunction = std::uint32_t(__stdcall*)(void* channel, std::uint32_t unitId, std::int32_t argc,
                                              const char* const* argv, OutputCallbackFunction onOutput,
                                              std::uint32_t reserved, std::uint32_t* exitCode);

struct VMCommandLibrary {
  HMODULE module = nullptr;
  AttachFunction attach = nullptr;
  KillFunction kill = nullptr;
  PingFunction ping = nullptr;
  RunFunction run = nullptr;
};

// Loads the DLL and binds _CommandAttach@8, _CommandKill@8, _CommandPing@8
// and _CommandRun@28. On failure returns false with the reason.
bool BindLibrary(VMCommandLibrary* library, std::string* error);

// The library bound once by main for every case.
const VMCommandLibrary& Library();
void SetLibrary(const VMCommandLibrary& library);

// The exports, called with their stack checked. Attach also returns the
// thread's last-error value, taken right after the call.
void* CallAttach(std::uint32_t attachTarget, std::uint32_t unitId, DWORD* lastError);
std::uint32_t CallKill(void* channel, std::uint32_t unitId);
std::uint32_t CallPing(void* channel, std::uint32_t unitId);
std::uint32_t CallRun(void* channel, std::uint32_t unitId, std::int32_t argc, const char* const* argv,
                      OutputCallbackFunction onOutput, std::uint32_t reserved, std::uint32_t* exitCode);

// Stack faults seen since the last call, with the first one described; the
// runner's cases call this once at their end.
void ExpectNoStackFaults(CaseContext& context);

// Collects the output texts of runs, from whichever thread runs them.
class OutputLog {
 public:
  OutputLog();
  ~OutputLog();
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;

  // The callback to hand to CommandRun: appends to the current log.
  static void __stdcall Collect(const char* text);
  std::vector<std::string> Texts();
  // Waits until at least one text arrived.
  bool AwaitFirst(DWORD milliseconds);
  // Where the callback found its argument, call by call. The library calls
  // it from one place, so within one run the stack is at the same depth each
  // time, unless a caller that does not expect the callback to remove its
  // argument lets the stack drift.
  bool ArgumentSlotsAgree();

 private:
  CRITICAL_SECTION lock_;
  HANDLE first_;
  std::vector<std::string> texts_;
  std::vector<std::uintptr_t> argumentSlots_;
};
