// A scripted device, a clean fault table and allocator for each test, and a
// check after each that nothing the library made is still open or alive.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CountingHeap.h"
#include "NothingLeftOpen.h"
#include "ScriptedDevice.h"
#include "Win32Standin/StandinControl.h"
#include "exports/VMCommand.h"

inline std::vector<std::string>& DeliveredTexts() {
  static std::vector<std::string> texts;
  return texts;
}

inline void QV_CALL CollectText(const char* text) { DeliveredTexts().emplace_back(text); }

class ChannelTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t Target = 5;
  static constexpr std::uint32_t Unit = 7;

  void SetUp() override {
    StandinClearFaults();
    testheap::Reset();
    DeliveredTexts().clear();
    ResetDevice();
  }

  // A fresh script; the old device gives the path up before the new one takes it.
  void ResetDevice() {
    device.reset();
    device = std::make_unique<ScriptedDevice>();
  }

  void TearDown() override {
    for (void* handle : handles) {
      CloseHandle(handle);
    }
    StandinClearFaults();
    testheap::Reset();
    leftOpen.Check();
    EXPECT_EQ(testheap::LiveBlocks(), 0u) << "a heap block was not released";
    device.reset();
  }

  // Attaches a handle that the fixture closes after the test.
  void* Attach() {
    void* handle = CommandAttach(Target, Unit);
    EXPECT_NE(handle, nullptr) << "attach failed with " << GetLastError();
    if (handle != nullptr) {
      handles.push_back(handle);
    }
    return handle;
  }

  NothingLeftOpen leftOpen;
  std::unique_ptr<ScriptedDevice> device;
  std::vector<void*> handles;
};
