// The library's boundary: four exported functions with C linkage.
//
// On 32-bit Windows the exports and the output callback use the standard
// calling convention (the callee removes its arguments), exported under the
// decorated names _CommandAttach@8, _CommandKill@8, _CommandPing@8 and
// _CommandRun@28. Elsewhere the platform's default convention applies.
#pragma once

#include <cstdint>

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define QV_CALL __stdcall
#else
#define QV_CALL
#endif

#if defined(_WIN32)
#define QV_EXPORT
#else
#define QV_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

// Receives one NUL-terminated output text, valid only during the call.
typedef void(QV_CALL* OutputCallback)(const char* text);

// Opens the hypervisor's device and attaches it to the guest's command
// service. Returns the channel handle, or null with the reason in the
// platform's last-error value. The caller closes the handle with CloseHandle.
QV_EXPORT void* QV_CALL CommandAttach(std::uint32_t attachTarget, std::uint32_t unitId);

// Sends the kill message for unitId; returns the status of the send.
QV_EXPORT std::uint32_t QV_CALL CommandKill(void* channel, std::uint32_t unitId);

// Returns 0 when the guest's command runner answered with a pong within
// 1000 ms, else a non-zero status (258 when no answer came in time).
QV_EXPORT std::uint32_t QV_CALL CommandPing(void* channel, std::uint32_t unitId);

// Runs argv[0..argc-1] in the guest, passing each output text to onOutput as
// it arrives, and stores the command's exit code through exitCode on success.
//
// argv null with argc > 0, or a null entry among those read, returns
// ERROR_INVALID_PARAMETER (87) with nothing sent; entries are read only until
// the request would exceed 8192 bytes (111). A null onOutput drops the texts
// without calling anything. A null exitCode is not written.
QV_EXPORT std::uint32_t QV_CALL CommandRun(void* channel, std::uint32_t unitId, std::int32_t argc,
                                           const char* const* argv, OutputCallback onOutput,
                                           std::uint32_t reserved, std::uint32_t* exitCode);

}  // extern "C"
