/* The library's boundary: four exported functions with C linkage, for C and
 * C++ callers alike.
 *
 * On 32-bit Windows the exports and the output callback use the standard
 * calling convention (the callee removes its arguments), exported under the
 * decorated names _CommandAttach@8, _CommandKill@8, _CommandPing@8 and
 * _CommandRun@28. Elsewhere the platform's default convention applies. */
#ifndef QV_VMCOMMAND_H
#define QV_VMCOMMAND_H

#include <stdint.h>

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

/* A caller closes a channel with CloseHandle and reads why an attach failed
 * with GetLastError: kernel32's on Windows; on other hosts those of the Win32
 * stand-in (libqv-win32-standin), which is linked along with the library. The
 * library's own sources and programs take the platform's declarations from the
 * platform's header (QV_VMCOMMAND_BUILDING). */
#if !defined(QV_VMCOMMAND_BUILDING)
#if defined(_WIN32)
#include <windows.h>
#else
#ifdef __cplusplus
extern "C" {
#endif
int CloseHandle(void* object);
uint32_t GetLastError(void);
#ifdef __cplusplus
}
#endif
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Receives one NUL-terminated output text, valid only during the call. */
typedef void(QV_CALL* OutputCallback)(const char* text);

/* Opens the hypervisor's device and attaches it to the guest's command
 * service. Returns the channel handle, or null with the reason in the
 * platform's last-error value. The caller closes the handle with CloseHandle. */
QV_EXPORT void* QV_CALL CommandAttach(uint32_t attachTarget, uint32_t unitId);

/* Sends the kill message for unitId; returns the status of the send. */
QV_EXPORT uint32_t QV_CALL CommandKill(void* channel, uint32_t unitId);

/* Returns 0 when the guest's command runner answered with a pong within
 * 1000 ms, else a non-zero status (258 when no answer came in time). */
QV_EXPORT uint32_t QV_CALL CommandPing(void* channel, uint32_t unitId);

/* Runs argv[0..argc-1] in the guest, passing each output text to onOutput as
 * it arrives, and stores the command's exit code through exitCode on success.
 *
 * argv null with argc > 0, or a null entry among those read, returns
 * ERROR_INVALID_PARAMETER (87) with nothing sent; entries are read only until
 * the request would exceed 8192 bytes (111). A null onOutput drops the texts
 * without calling anything. A null exitCode is not written. */
QV_EXPORT uint32_t QV_CALL CommandRun(void* channel, uint32_t unitId, int32_t argc, const char* const* argv,
                                      OutputCallback onOutput, uint32_t reserved, uint32_t* exitCode);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QV_VMCOMMAND_H */
