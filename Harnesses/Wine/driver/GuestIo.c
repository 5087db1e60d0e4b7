/* Reads and writes of an attached handle.
 *
 * A read takes the oldest released chunk at once, or pends until the clock
 * thread or a write releases one. A pending read carries a cancel routine, so a
 * cancelled read completes with STATUS_CANCELLED instead of waiting forever.
 * IRPs are completed only after the lock is released.
 */
#include "GuestDriver.h"

static PIO_STACK_LOCATION StackOf(PIRP irp) { return IoGetCurrentIrpStackLocation(irp); }

static Attachment* AttachedOf(PIRP irp) {
    PFILE_OBJECT file = StackOf(irp)->FileObject;
    Attachment* attachment = file ? (Attachment*)file->FsContext : NULL;
    return attachment && attachment->attached ? attachment : NULL;
}

static void SetResult(PIRP irp, NTSTATUS status, ULONG_PTR information, PLIST_ENTRY done) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    InsertTailList(done, &irp->Tail.Overlay.ListEntry);
}

void CompleteIrpList(PLIST_ENTRY done) {
    while (!IsListEmpty(done)) {
        PLIST_ENTRY entry = RemoveHeadList(done);
        IoCompleteRequest(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry), IO_NO_INCREMENT);
    }
}

static void NTAPI CancelPendingRead(PDEVICE_OBJECT device, PIRP irp) {
    PLIST_ENTRY entry = &irp->Tail.Overlay.ListEntry;
    KIRQL irql;
    (void)device;
    IoReleaseCancelSpinLock(irp->CancelIrql);

    KeAcquireSpinLock(&g_guestDriver.lock, &irql);
    /* A read already taken off its queue is self-linked; whoever took it
     * counted it out. */
    if (entry->Flink != entry) {
        RemoveEntryList(entry);
        --g_guestDriver.counts.pendingReads;
    }
    ++g_guestDriver.counts.cancelledReads;
    KeReleaseSpinLock(&g_guestDriver.lock, irql);

    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

/* Takes the oldest pending read whose cancel routine has not started. */
static PIRP TakePendingReadLocked(Attachment* attachment) {
    while (!IsListEmpty(&attachment->pendingReads)) {
        PLIST_ENTRY entry = RemoveHeadList(&attachment->pendingReads);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        InitializeListHead(entry);
        --g_guestDriver.counts.pendingReads;
        if (IoSetCancelRoutine(irp, NULL)) return irp;
        /* Its cancel routine is about to run and completes it. */
    }
    return NULL;
}

/* Hands the oldest chunk to a read; a chunk longer than the read's buffer is
 * cut to it, as a device would. */
static void DeliverChunkLocked(Attachment* attachment, PIRP irp, PLIST_ENTRY done) {
    GuestChunk* chunk = &attachment->chunks[attachment->head];
    ULONG room = StackOf(irp)->Parameters.Read.Length;
    ULONG length = chunk->length < room ? chunk->length : room;
    if (!NT_SUCCESS(chunk->status)) length = 0;
    if (length) RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, chunk->bytes, length);
    attachment->head = (attachment->head + 1) % GUEST_CHUNK_QUEUE_CAPACITY;
    --attachment->count;
    SetResult(irp, chunk->status, length, done);
    /* The clock waits for the head chunk only: a new head needs a new wait. */
    WakeClockLocked();
}

static BOOLEAN HeadChunkDue(const Attachment* attachment, ULONGLONG now) {
    return attachment->count && attachment->chunks[attachment->head].releaseAt <= now;
}

static ULONGLONG DueOf(PIRP irp) {
    return (ULONGLONG)(ULONG_PTR)irp->Tail.Overlay.DriverContext[0] |
           ((ULONGLONG)(ULONG_PTR)irp->Tail.Overlay.DriverContext[1] << 32);
}

static void SetDue(PIRP irp, ULONGLONG due) {
    irp->Tail.Overlay.DriverContext[0] = (PVOID)(ULONG_PTR)(ULONG)due;
    irp->Tail.Overlay.DriverContext[1] = (PVOID)(ULONG_PTR)(ULONG)(due >> 32);
}

/* A pended write completes as its script says: written, or failed late. */
static void CompletePendedWriteLocked(const Attachment* attachment, PIRP irp, PLIST_ENTRY done) {
    if (attachment->guest == GuestFailsPendedWrites) {
        SetResult(irp, GUEST_FAILED_IO_STATUS, 0, done);
    } else {
        SetResult(irp, STATUS_SUCCESS, StackOf(irp)->Parameters.Write.Length, done);
    }
}

void ServiceAttachmentLocked(Attachment* attachment, ULONGLONG now, PLIST_ENTRY done) {
    while (HeadChunkDue(attachment, now)) {
        PIRP irp = TakePendingReadLocked(attachment);
        if (!irp) break;
        DeliverChunkLocked(attachment, irp, done);
    }
    while (!IsListEmpty(&attachment->pendingWrites)) {
        PIRP irp = CONTAINING_RECORD(attachment->pendingWrites.Flink, IRP, Tail.Overlay.ListEntry);
        if (DueOf(irp) > now) break;
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        CompletePendedWriteLocked(attachment, irp, done);
    }
}

ULONGLONG GuestNow(void) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return (ULONGLONG)now.QuadPart;
}

void WakeClockLocked(void) { KeSetEvent(&g_guestDriver.wakeClock, IO_NO_INCREMENT, FALSE); }

/* The earliest time after now that a queued chunk or a pended write falls
 * due, or 0. A chunk already due waits for the next read, which takes it
 * itself. */
static ULONGLONG NextDueLocked(ULONGLONG now) {
    ULONGLONG earliest = 0;
    PLIST_ENTRY entry;
    for (entry = g_guestDriver.attachments.Flink; entry != &g_guestDriver.attachments;
         entry = entry->Flink) {
        Attachment* attachment = CONTAINING_RECORD(entry, Attachment, link);
        if (attachment->count) {
            ULONGLONG release = attachment->chunks[attachment->head].releaseAt;
            if (release > now && (!earliest || release < earliest)) earliest = release;
        }
        if (!IsListEmpty(&attachment->pendingWrites)) {
            PIRP irp = CONTAINING_RECORD(attachment->pendingWrites.Flink, IRP,
                                         Tail.Overlay.ListEntry);
            ULONGLONG due = DueOf(irp);
            if (due > now && (!earliest || due < earliest)) earliest = due;
        }
    }
    return earliest;
}

void NTAPI GuestClockThread(PVOID context) {
    (void)context;
    for (;;) {
        LIST_ENTRY done;
        PLIST_ENTRY entry;
        ULONGLONG now;
        ULONGLONG due;
        KIRQL irql;
        LARGE_INTEGER wait;
        BOOLEAN stopping;

        InitializeListHead(&done);
        KeAcquireSpinLock(&g_guestDriver.lock, &irql);
        now = GuestNow();
        for (entry = g_guestDriver.attachments.Flink; entry != &g_guestDriver.attachments;
             entry = entry->Flink) {
            ServiceAttachmentLocked(CONTAINING_RECORD(entry, Attachment, link), now, &done);
        }
        due = NextDueLocked(now);
        stopping = g_guestDriver.stopping;
        KeReleaseSpinLock(&g_guestDriver.lock, irql);
        CompleteIrpList(&done);
        if (stopping) break;

        wait.QuadPart = -(LONGLONG)(due - now);
        KeWaitForSingleObject(&g_guestDriver.wakeClock, Executive, KernelMode, FALSE,
                              due ? &wait : NULL);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void FlushAttachmentLocked(Attachment* attachment, PLIST_ENTRY done) {
    PIRP irp;
    while ((irp = TakePendingReadLocked(attachment)) != NULL) {
        ++g_guestDriver.counts.cancelledReads;
        SetResult(irp, STATUS_CANCELLED, 0, done);
    }
    while (!IsListEmpty(&attachment->pendingWrites)) {
        irp = CONTAINING_RECORD(RemoveHeadList(&attachment->pendingWrites), IRP,
                                Tail.Overlay.ListEntry);
        CompletePendedWriteLocked(attachment, irp, done);
    }
    attachment->count = 0;
    if (attachment->attached) {
        RemoveEntryList(&attachment->link);
        InitializeListHead(&attachment->link);
        attachment->attached = FALSE;
    }
}

NTSTATUS NTAPI GuestDispatchRead(PDEVICE_OBJECT device, PIRP irp) {
    Attachment* attachment = AttachedOf(irp);
    LIST_ENTRY done;
    KIRQL irql;
    (void)device;

    if (!attachment || !irp->AssociatedIrp.SystemBuffer) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_STATE;
    }

    InitializeListHead(&done);
    KeAcquireSpinLock(&g_guestDriver.lock, &irql);
    ++g_guestDriver.counts.readsIssued;
    /* Wine reports a read that fails inside its dispatch routine as a
     * success of 0 bytes, so a failing read always pends and the clock
     * completes it. */
    if (HeadChunkDue(attachment, GuestNow()) &&
        NT_SUCCESS(attachment->chunks[attachment->head].status)) {
        DeliverChunkLocked(attachment, irp, &done);
        KeReleaseSpinLock(&g_guestDriver.lock, irql);
        CompleteIrpList(&done);
        return STATUS_SUCCESS;
    }

    IoSetCancelRoutine(irp, CancelPendingRead);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL)) {
        KeReleaseSpinLock(&g_guestDriver.lock, irql);
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_CANCELLED;
    }
    IoMarkIrpPending(irp);
    InsertTailList(&attachment->pendingReads, &irp->Tail.Overlay.ListEntry);
    ++g_guestDriver.counts.pendingReads;
    WakeClockLocked();
    KeReleaseSpinLock(&g_guestDriver.lock, irql);
    return STATUS_PENDING;
}

NTSTATUS NTAPI GuestDispatchWrite(PDEVICE_OBJECT device, PIRP irp) {
    Attachment* attachment = AttachedOf(irp);
    ULONG length = StackOf(irp)->Parameters.Write.Length;
    const UCHAR* message = (const UCHAR*)irp->AssociatedIrp.SystemBuffer;
    LIST_ENTRY done;
    NTSTATUS status;
    ULONGLONG now;
    KIRQL irql;
    (void)device;

    if (!attachment || !message) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_STATE;
    }

    InitializeListHead(&done);
    KeAcquireSpinLock(&g_guestDriver.lock, &irql);
    now = GuestNow();
    if (attachment->guest == GuestFailsWrites) {
        status = GUEST_FAILED_IO_STATUS; /* the guest never sees it */
    } else if (attachment->guest == GuestFailsPendedWrites) {
        status = STATUS_SUCCESS;
    } else {
        status = TakeHostMessageLocked(attachment, message, length, now);
        if (NT_SUCCESS(status)) {
            ++g_guestDriver.counts.hostMessages;
        } else {
            ++g_guestDriver.counts.rejectedMessages;
        }
    }

    if (NT_SUCCESS(status) && (attachment->guest == GuestPendingWrites ||
                               attachment->guest == GuestFailsPendedWrites)) {
        /* No cancel routine: the host waits for its writes without a limit,
         * and cleanup completes whatever is left. */
        SetDue(irp, now + (ULONGLONG)GUEST_PENDED_WRITE_MS * HUNDRED_NS_PER_MS);
        IoMarkIrpPending(irp);
        InsertTailList(&attachment->pendingWrites, &irp->Tail.Overlay.ListEntry);
        ++g_guestDriver.counts.pendedWrites;
        ServiceAttachmentLocked(attachment, now, &done);
        WakeClockLocked();
        KeReleaseSpinLock(&g_guestDriver.lock, irql);
        CompleteIrpList(&done);
        return STATUS_PENDING;
    }

    ServiceAttachmentLocked(attachment, now, &done);
    WakeClockLocked();
    KeReleaseSpinLock(&g_guestDriver.lock, irql);
    CompleteIrpList(&done);

    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? length : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
