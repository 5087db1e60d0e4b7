/* Private header of the stand-in hypervisor driver.
 *
 * Each open handle owns an Attachment (its file object's FsContext). Once
 * attached, what the scripted guest sends the host waits in the attachment's
 * chunk queue: one chunk is what one read returns, released no earlier than
 * its time. Reads that find no released chunk pend with a cancel routine.
 * One spin lock guards every attachment and the counters, and one clock
 * thread releases chunks and pended writes when they fall due; it looks at
 * attachments only under the lock, so it never sees one that was freed.
 * (A thread rather than a timer DPC: Wine does not fire a kernel timer that
 * is set again from its own DPC.)
 */
#ifndef QV_WINE_HARNESS_GUEST_DRIVER_H
#define QV_WINE_HARNESS_GUEST_DRIVER_H

#include <ddk/wdm.h>

#include <WineHarness/ScriptedGuests.h>

#define GUEST_TAG_HOST 0x686F7374u
#define GUEST_TAG_GUEST 0x67757374u
#define GUEST_TAG_SERVICE 0x636D6472u

#define GUEST_KIND_PING 1u
#define GUEST_KIND_PONG 2u
#define GUEST_KIND_RUN 3u
#define GUEST_KIND_EXIT 4u
#define GUEST_KIND_OUTPUT 5u
#define GUEST_KIND_KILL 6u

#define GUEST_HEADER_BYTES 24u
#define GUEST_FIXED_MESSAGE_BYTES 28u
#define GUEST_RUN_MIN_BYTES 32u
#define GUEST_MAX_MESSAGE_BYTES 8192u
#define GUEST_ATTACH_REQUEST_BYTES 264u

#define GUEST_CHUNK_CAPACITY 1024u
#define GUEST_CHUNK_QUEUE_CAPACITY 32u

#define HUNDRED_NS_PER_MS 10000u

/* How the failing scripts fail: ERROR_NOT_READY to the caller. */
#define GUEST_FAILED_IO_STATUS STATUS_DEVICE_NOT_READY

#define GUEST_POOL_TAG 0x74737547u /* "Gust" */

typedef struct GuestChunk {
    ULONGLONG releaseAt; /* GuestNow() time */
    NTSTATUS status; /* what the read completes with; on failure no bytes */
    ULONG length;
    UCHAR bytes[GUEST_CHUNK_CAPACITY];
} GuestChunk;

typedef struct Attachment {
    LIST_ENTRY link; /* in the driver's list while attached */
    BOOLEAN attached;
    ULONG guest;
    ULONG unit;
    LIST_ENTRY pendingReads;  /* IRPs, by Tail.Overlay.ListEntry */
    LIST_ENTRY pendingWrites; /* IRPs; due time in DriverContext */
    ULONGLONG lastRelease;    /* release time of the newest chunk */
    ULONG head;
    ULONG count;
    GuestChunk chunks[GUEST_CHUNK_QUEUE_CAPACITY];
} Attachment;

typedef struct DriverState {
    KSPIN_LOCK lock;
    LIST_ENTRY attachments;
    KEVENT wakeClock;     /* set when something new may fall due */
    BOOLEAN stopping;
    PVOID clockThread;    /* referenced thread object */
    ULONG openHandles;
    struct DriverCounts counts; /* openHandles there is filled on request */
} DriverState;

extern DriverState g_guestDriver;

/* GuestIo.c: reads, writes and their completion. Functions named ...Locked
 * expect the driver's lock held; completions go to a list that the caller
 * completes with CompleteIrpList once the lock is released. */
NTSTATUS NTAPI GuestDispatchRead(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI GuestDispatchWrite(PDEVICE_OBJECT device, PIRP irp);
void ServiceAttachmentLocked(Attachment* attachment, ULONGLONG now, PLIST_ENTRY done);
void WakeClockLocked(void);
void FlushAttachmentLocked(Attachment* attachment, PLIST_ENTRY done);
void CompleteIrpList(PLIST_ENTRY done);
KSTART_ROUTINE GuestClockThread;
/* System time in 100 ns units. (Wine does not advance the interrupt time
 * that KeQueryInterruptTime reads.) */
ULONGLONG GuestNow(void);

/* GuestScripts.c: the guest's side. */
/* Checks a host message and lets the attachment's guest react to it. */
NTSTATUS TakeHostMessageLocked(Attachment* attachment, const UCHAR* message, ULONG length,
                               ULONGLONG now);
/* Checks the 264-byte attach request and attaches or refuses. */
NTSTATUS TakeAttachRequestLocked(Attachment* attachment, const UCHAR* request, ULONG inLength,
                                 ULONG outLength);

ULONG LoadGuestWord(const UCHAR* bytes, ULONG offset);

#endif
