/* What the stand-in hypervisor driver and the Wine test host agree on.
 *
 * The driver plays a scripted guest chosen by the attach request's target
 * word; the host picks a script per case and checks what the library made of
 * it. Plain C, since the driver is built against the kernel headers.
 */
#ifndef QV_WINE_HARNESS_SCRIPTED_GUESTS_H
#define QV_WINE_HARNESS_SCRIPTED_GUESTS_H

#include <stdint.h>

/* The guest scripts, by attach target. A target not listed here is refused
 * with ERROR_INVALID_PARAMETER. */
enum ScriptedGuest {
    /* Pong at once. A run is answered with one output per argument: the
     * first in a read of its own, returned at once; the others together in
     * a second read, after a pause, so that read pends; then an output and
     * the exit message together in the last read, after another pause. */
    GuestAnswering = 1,
    /* The attach request fails with access denied. */
    GuestRefusesAccess = 2,
    /* The attach request fails as an unsupported request. */
    GuestRefusesRequest = 3,
    /* Nothing is ever answered. */
    GuestSilent = 4,
    /* Each pong comes LateAnswerMs after its ping. */
    GuestLate = 5,
    /* As GuestAnswering, but every write pends for PendedWriteMs. */
    GuestPendingWrites = 6,
    /* As GuestAnswering, but every read of the run is preceded by a read of
     * 0 bytes; a ping is answered by a read of 0 bytes only. */
    GuestEmptyReads = 7,
    /* A run sends one output and then waits for the kill, which ends it with
     * KilledExitCode. */
    GuestLongRun = 8,
    /* A run sends one output, then in the next read one malformed message:
     * a host tag, a pong, a message cut short, output on stream 2, or an exit
     * followed by a message with a host tag. */
    GuestBadTag = 9,
    GuestPongInRun = 10,
    GuestTruncated = 11,
    GuestWrongStream = 12,
    GuestExitThenBadTag = 13,
    /* Every write fails at once with the device not ready. */
    GuestFailsWrites = 14,
    /* Every write pends, then fails with the device not ready. */
    GuestFailsPendedWrites = 15,
    /* Writes succeed; a ping's read pends, then fails with the device not
     * ready, and a run's second read does so after one output. */
    GuestFailsReads = 16,
    GuestLastScript = GuestFailsReads
};

/* Win32 errors the refusing scripts make the attach fail with. */
#define GUEST_REFUSED_ACCESS_ERROR 5u   /* ERROR_ACCESS_DENIED */
#define GUEST_REFUSED_REQUEST_ERROR 1u  /* ERROR_INVALID_FUNCTION */
/* Win32 error of the failing writes and reads. */
#define GUEST_FAILED_IO_ERROR 21u  /* ERROR_NOT_READY */

/* Exit code of an answered run: GUEST_ANSWERED_EXIT_BASE + argc, so a
 * high bit checks the word is handed over unchanged. */
#define GUEST_ANSWERED_EXIT_BASE 0xC0DE0000u
#define GUEST_KILLED_EXIT_CODE 137u
#define GUEST_LATE_ANSWER_MS 1500u
#define GUEST_PENDED_WRITE_MS 100u
/* Pause before each later read of an answered run. */
#define GUEST_READ_PAUSE_MS 30u
/* Runs with more arguments than this are answered with the exit message
 * only. */
#define GUEST_MAX_ECHOED_ARGUMENTS 8u
/* Text of the output that precedes a malformed message or the wait for a
 * kill, and of the one that accompanies the exit of an answered run. */
#define GUEST_BEFORE_TEXT "before"
#define GUEST_RUNNING_TEXT "running"
#define GUEST_DONE_TEXT "done"

/* The attach control code: device type 0x8300, function 0x802, buffered,
 * any access. */
#define GUEST_IOCTL_ATTACH 0x83002008u
/* The harness's own control code (function 0x804): returns DriverCounts on
 * a handle that is not attached. */
#define GUEST_IOCTL_COUNTS 0x83002010u

/* Counters over the whole driver, for the tests. */
struct DriverCounts {
    uint32_t openHandles;       /* handles open besides the one asking */
    uint32_t pendingReads;      /* reads waiting for a guest message */
    uint32_t cancelledReads;    /* reads ever completed as cancelled */
    uint32_t pendedWrites;      /* writes ever completed later */
    uint32_t hostMessages;      /* well-formed host messages ever taken */
    uint32_t rejectedMessages;  /* malformed host messages ever refused */
    uint32_t readsIssued;       /* reads ever received on attached handles */
};

#define GUEST_DEVICE_NAME L"\\Device\\Nimbrovane-QV-Hypervisor"
#define GUEST_DOS_DEVICE_NAME L"\\DosDevices\\Nimbrovane-QV-Hypervisor"
#define GUEST_DEVICE_PATH "\\\\.\\Nimbrovane-QV-Hypervisor"

#endif
