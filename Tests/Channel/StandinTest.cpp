// The stand-in must behave as Win32 does, since the same device channel
// source runs against it and against the real API.
#include <thread>

#include "ChannelFixture.h"

namespace {

using Win32Standin = ChannelTest;

HANDLE OpenDevice() {
  return CreateFileA("\\\\.\\Nimbrovane-QV-Hypervisor", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST_F(Win32Standin, LastErrorIsPerThread) {
  SetLastError(5);
  DWORD seenElsewhere = 99;
  std::thread([&] { seenElsewhere = GetLastError(); }).join();
  EXPECT_EQ(seenElsewhere, 0u);
  EXPECT_EQ(GetLastError(), 5u);
}

TEST_F(Win32Standin, ManualAndAutoResetEvents) {
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(automatic, nullptr);
  EXPECT_EQ(StandinOpenEventCount(), 2u);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  SetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0) << "a manual-reset event stays signalled";
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT) << "an auto-reset event resets on release";
  std::thread setter([&] { SetEvent(manual); });
  EXPECT_EQ(WaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0);
  setter.join();
  EXPECT_TRUE(CloseHandle(manual));
  EXPECT_TRUE(CloseHandle(automatic));
}

TEST_F(Win32Standin, InvalidHandlesAreRefused) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  const struct {
    const char* name;
    BOOL result;
  } cases[] = {
      {"close twice", CloseHandle(event)},
      {"close null", CloseHandle(nullptr)},
      {"read on an event", ReadFile(event, nullptr, 0, nullptr, nullptr)},
      {"cancel on nothing", CancelIoEx(reinterpret_cast<HANDLE>(4096), nullptr)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.result) << c.name;
  }
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "named"), nullptr) << "only unnamed events exist here";
}

TEST_F(Win32Standin, UnknownDevicesAreNotFound) {
  SetLastError(0);
  EXPECT_EQ(CreateFileA("\\\\.\\NoSuchDevice", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32Standin, AReadCompletedAtOnceFillsTheRecordAndSignals) {
  HANDLE file = OpenDevice();
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  device->Reply(Bytes{1, 2, 3});
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::uint8_t buffer[8];
  DWORD bytes = 0;
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, &overlapped));
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(overlapped.Internal, 0u);
  EXPECT_EQ(overlapped.InternalHigh, 3u);
  EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
  CloseHandle(overlapped.hEvent);
  CloseHandle(file);
}

TEST_F(Win32Standin, APendingReadCompletesLaterAndIsCollected) {
  HANDLE file = OpenDevice();
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);  // reset by the read
  std::uint8_t buffer[8];
  DWORD bytes = 77;
  ASSERT_FALSE(ReadFile(file, buffer, sizeof buffer, &bytes, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(overlapped.Internal, STATUS_PENDING);
  EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  EXPECT_EQ(StandinPendingRequestCount(), 1u);
  device->Reply(Bytes{9, 8}, Later(20));
  ASSERT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(buffer[0], 9);
  EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
  CloseHandle(overlapped.hEvent);
  CloseHandle(file);
}

TEST_F(Win32Standin, CancelCompletesAPendingReadWithOperationAborted) {
  HANDLE file = OpenDevice();
  EXPECT_FALSE(CancelIoEx(file, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND) << "nothing to cancel";
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::uint8_t buffer[8];
  DWORD bytes = 0;
  ASSERT_FALSE(ReadFile(file, buffer, sizeof buffer, &bytes, &overlapped));
  OVERLAPPED other{};
  EXPECT_FALSE(CancelIoEx(file, &other));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND) << "a record with nothing pending";
  EXPECT_TRUE(CancelIoEx(file, &overlapped));
  EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(CancelIoEx(file, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND) << "already completed";
  CloseHandle(overlapped.hEvent);
  CloseHandle(file);
}

TEST_F(Win32Standin, ClosingAFileCancelsWhatIsPending) {
  HANDLE file = OpenDevice();
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::uint8_t buffer[8];
  ASSERT_FALSE(ReadFile(file, buffer, sizeof buffer, nullptr, &overlapped));
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(overlapped.Internal, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(StandinPendingRequestCount(), 0u);
  DWORD bytes = 0;
  EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, &bytes, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(overlapped.hEvent);
}

TEST_F(Win32Standin, AnEventClosedWhileItsReadPendsStaysValidForTheCompletion) {
  HANDLE file = OpenDevice();
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::uint8_t buffer[8];
  ASSERT_FALSE(ReadFile(file, buffer, sizeof buffer, nullptr, &overlapped));
  CloseHandle(overlapped.hEvent);
  device->Reply(Bytes{1});
  EXPECT_EQ(__atomic_load_n(&overlapped.Internal, __ATOMIC_ACQUIRE), 0u);
  CloseHandle(file);
}

TEST_F(Win32Standin, WithoutARecordTheCallWaitsForCompletion) {
  HANDLE file = OpenDevice();
  device->Reply(Bytes{4, 5, 6, 7}, Later(20));
  std::uint8_t buffer[8];
  DWORD bytes = 0;
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, nullptr));
  EXPECT_EQ(bytes, 4u);
  CloseHandle(file);
}

TEST_F(Win32Standin, AnInjectedFaultHitsTheChosenCallOnce) {
  StandinFailCall(StandinCallCreateEvent, 1, 8);
  HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetLastError(0);
  HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(GetLastError(), 8u);
  HANDLE third = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  CloseHandle(first);
  CloseHandle(third);
}

}  // namespace
