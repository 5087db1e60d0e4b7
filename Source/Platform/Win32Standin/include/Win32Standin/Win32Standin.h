// The subset of the Win32 API that the device channel uses, for POSIX hosts.
//
// The functions carry their Win32 names and C linkage and behave as Win32
// does: a per-thread last-error value, unnamed events, overlapped I/O that
// completes at once or fails with ERROR_IO_PENDING and completes later, and
// cancellation. Types and constants are declared from what the callers need,
// as constants rather than macros so they stay out of other namespaces' way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "StatusTable.h"

#define WINAPI
#define STANDIN_API extern "C" __attribute__((visibility("default")))

using DWORD = std::uint32_t;
using BOOL = int;
using HANDLE = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPCSTR = const char*;
using LPDWORD = DWORD*;
using ULONG_PTR = std::uintptr_t;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080u;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// System error numbers, from the project's one status table. The library's
// protocol header declares the ones it produces itself again in its own
// namespace; inside that namespace its own declarations win, so the two never
// meet.
#define STANDIN_ERROR_CONSTANT(number, name, sentence) inline constexpr DWORD name = number;
QV_STATUS_TABLE(STANDIN_ERROR_CONSTANT)
#undef STANDIN_ERROR_CONSTANT

// The completion record. Internal holds the operation's status while it is
// pending (STATUS_PENDING) and its system error number once it has completed;
// InternalHigh holds the byte count.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

inline constexpr ULONG_PTR STATUS_PENDING = 0x00000103u;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

STANDIN_API DWORD WINAPI GetLastError();
STANDIN_API void WINAPI SetLastError(DWORD error);

STANDIN_API HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                      LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                                      DWORD flagsAndAttributes, HANDLE templateFile);
STANDIN_API BOOL WINAPI DeviceIoControl(HANDLE device, DWORD controlCode, LPVOID inBuffer, DWORD inBufferSize,
                                        LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                                        LPOVERLAPPED overlapped);
STANDIN_API BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                                  LPOVERLAPPED overlapped);
STANDIN_API BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                                 LPOVERLAPPED overlapped);
STANDIN_API BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                                            BOOL wait);
STANDIN_API BOOL WINAPI CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
STANDIN_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                                       LPCSTR name);
STANDIN_API BOOL WINAPI SetEvent(HANDLE event);
STANDIN_API BOOL WINAPI ResetEvent(HANDLE event);
STANDIN_API DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds);
STANDIN_API BOOL WINAPI CloseHandle(HANDLE object);
