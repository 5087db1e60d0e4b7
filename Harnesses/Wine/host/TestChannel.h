// An attached channel for one case: attached through the DLL's
// CommandAttach, closed at the end with CloseHandle, as a host program does
// (the library has no detach).
#pragma once

#include <cstdint>
#include <string>

#include <windows.h>

#include "CaseRunner.h"
#include "LibraryBinding.h"

// The unit every case attaches and talks to; the driver refuses messages for
// any other unit than the one attached.
inline constexpr std::uint32_t TestUnit = 7;

class TestChannel {
 public:
  TestChannel(CaseContext& context, std::uint32_t guest) {
    DWORD error = 0;
    handle_ = CallAttach(guest, TestUnit, &error);
    if (!handle_) context.Fail("attach to guest " + std::to_string(guest) + " failed, error " + std::to_string(error));
  }
  ~TestChannel() {
    if (handle_) CloseHandle(handle_);
  }
  TestChannel(const TestChannel&) = delete;
  TestChannel& operator=(const TestChannel&) = delete;

  void* Handle() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Closes early, to end a run that is stuck in a read.
  void Close() {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  void* handle_ = nullptr;
};
