// One source for both platforms: the real API on Windows, the stand-in
// elsewhere. The protocol header comes first: the platform header defines
// the statuses the protocol also declares, as macros on Windows.
#include "transport/DeviceChannel.h"

#include <cstring>

#include "protocol/ChannelMessage.h"
#include "transport/AttachRequest.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <Win32Standin/Win32Standin.h>
#endif

namespace qv {

namespace {

constexpr const char* DevicePath = "\\\\.\\Nimbrovane-QV-Hypervisor";

// A fresh, zeroed completion record with its own unnamed manual-reset event.
StatusCode OpenCompletion(OVERLAPPED* completion) {
  std::memset(completion, 0, sizeof *completion);
  completion->hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return completion->hEvent != nullptr ? ERROR_SUCCESS : GetLastError();
}

void CloseCompletion(OVERLAPPED* completion) { CloseHandle(completion->hEvent); }

// The outcome of an overlapped call that did not succeed at once: waits for
// it when it pends, else reports the error it failed with.
StatusCode AwaitPending(HANDLE handle, OVERLAPPED* completion, DWORD* bytes) {
  const DWORD error = GetLastError();
  if (error != ERROR_IO_PENDING) {
    return error;
  }
  return GetOverlappedResult(handle, completion, bytes, TRUE) ? ERROR_SUCCESS : GetLastError();
}

// Retires a read that outlived its time limit: cancels it and waits until the
// platform has let go of the record. ERROR_NOT_FOUND from the cancel means
// it had already completed; either way the completion is collected.
StatusCode RetireTimedRead(HANDLE handle, OVERLAPPED* completion, DWORD* bytes) {
  CancelIoEx(handle, completion);
  if (GetOverlappedResult(handle, completion, bytes, TRUE)) {
    return ERROR_SUCCESS;  // the answer arrived as time ran out
  }
  *bytes = 0;
  return WAIT_TIMEOUT;
}

}  // namespace

ChannelHandle OpenAttachedChannel(std::uint32_t attachTarget, std::uint32_t unitId) {
  HANDLE handle = CreateFileA(DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  AttachRequest request = ComposeAttachRequest(attachTarget, unitId);
  DWORD returned = 0;
  if (!DeviceIoControl(handle, IOCTL_CHANNEL_ATTACH, request.bytes, AttachRequestBytes, request.bytes,
                       AttachRequestBytes, &returned, nullptr)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
    return nullptr;
  }
  return handle;
}

StatusCode ChannelSend(ChannelHandle channel, const std::uint8_t* message) {
  OVERLAPPED completion;
  StatusCode status = OpenCompletion(&completion);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  const auto size = static_cast<DWORD>(MessageSize(message));
  DWORD written = 0;
  if (!WriteFile(channel, message, size, &written, &completion)) {
    status = AwaitPending(channel, &completion, &written);
  }
  CloseCompletion(&completion);
  return status;
}

StatusCode ChannelReceive(ChannelHandle channel, std::uint8_t (&buffer)[MaxMessageBytes], std::uint32_t* bytesRead) {
  std::memset(buffer, 0, sizeof buffer);
  *bytesRead = 0;
  OVERLAPPED completion;
  StatusCode status = OpenCompletion(&completion);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  DWORD count = 0;
  if (!ReadFile(channel, buffer, MaxMessageBytes, &count, &completion)) {
    status = AwaitPending(channel, &completion, &count);
  }
  CloseCompletion(&completion);
  *bytesRead = status == ERROR_SUCCESS ? count : 0;
  return status;
}

StatusCode ChannelReceiveTimed(ChannelHandle channel, std::uint8_t* buffer, std::uint32_t size,
                               std::uint32_t milliseconds, std::uint32_t* bytesRead) {
  *bytesRead = 0;
  OVERLAPPED completion;
  StatusCode status = OpenCompletion(&completion);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  DWORD count = 0;
  if (!ReadFile(channel, buffer, size, &count, &completion)) {
    status = GetLastError();
    if (status == ERROR_IO_PENDING) {
      if (WaitForSingleObject(completion.hEvent, milliseconds) == WAIT_TIMEOUT) {
        status = RetireTimedRead(channel, &completion, &count);
      } else {
        status = GetOverlappedResult(channel, &completion, &count, TRUE) ? ERROR_SUCCESS : GetLastError();
      }
    }
  }
  CloseCompletion(&completion);
  *bytesRead = status == ERROR_SUCCESS ? count : 0;
  return status;
}

}  // namespace qv
