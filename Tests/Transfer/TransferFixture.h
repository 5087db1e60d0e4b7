// A real runner on a private hypervisor directory, a handle on it, and what
// a run's output is captured in; the file helpers are LocalFiles.h's.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "LinkFrames.h"
#include "LocalFiles.h"
#include "RunnerLauncher.h"
#include "TempDir.h"
#include "Win32Standin/Win32Standin.h"
#include "exports/VMCommand.h"
#include "qv/VMTransfer.h"

struct Captured {
  std::string text;
  std::string out;
  std::string err;
};

inline void Capture(void* context, int stream, const char* bytes, std::size_t count) {
  auto* captured = static_cast<Captured*>(context);
  (stream == 0 ? captured->text : stream == 1 ? captured->out : captured->err).append(bytes, count);
}

class TransferFixture : public ::testing::Test {
 public:
  static constexpr std::uint32_t Target = 31;
  static constexpr std::uint32_t Unit = 5;

 protected:
  void SetUp() override {
    handle = CommandAttach(Target, Unit);
    ASSERT_NE(handle, nullptr) << "attach failed with " << GetLastError();
  }
  void TearDown() override {
    if (handle != nullptr) {
      CloseHandle(handle);
    }
  }
  std::string Scratch(const std::string& name) const { return scratch.Path() + "/" + name; }

  HypervisorDir dir;
  ListeningRunner runner{QV_GUEST_RUNNER, TargetSocket(dir.path(), Target)};
  TempDir scratch;
  void* handle = nullptr;
};
