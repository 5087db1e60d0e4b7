/* Driver entry, device and symbolic link, and the per-handle requests:
 * create, cleanup, close and the control codes. Reads and writes are in
 * GuestIo.c. */
#include "GuestDriver.h"

DriverState g_guestDriver;

static PDEVICE_OBJECT g_device;

static Attachment* AttachmentOf(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    return file ? (Attachment*)file->FsContext : NULL;
}

static NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static NTSTATUS NTAPI GuestDispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    Attachment* attachment;
    KIRQL irql;
    (void)device;

    attachment = (Attachment*)ExAllocatePoolWithTag(NonPagedPool, sizeof(Attachment),
                                                    GUEST_POOL_TAG);
    if (!attachment) return Finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    RtlZeroMemory(attachment, sizeof(Attachment));
    InitializeListHead(&attachment->link);
    InitializeListHead(&attachment->pendingReads);
    InitializeListHead(&attachment->pendingWrites);
    file->FsContext = attachment;

    KeAcquireSpinLock(&g_guestDriver.lock, &irql);
    ++g_guestDriver.openHandles;
    KeReleaseSpinLock(&g_guestDriver.lock, irql);
    return Finish(irp, STATUS_SUCCESS, 0);
}

/* Ends the attachment: its waiting reads are cancelled, its pended writes
 * completed, and no timer looks at it any more. */
static void Detach(Attachment* attachment) {
    LIST_ENTRY done;
    KIRQL irql;
    InitializeListHead(&done);
    KeAcquireSpinLock(&g_guestDriver.lock, &irql);
    FlushAttachmentLocked(attachment, &done);
    KeReleaseSpinLock(&g_guestDriver.lock, irql);
    CompleteIrpList(&done);
}

static NTSTATUS NTAPI GuestDispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
    Attachment* attachment = AttachmentOf(irp);
    (void)device;
    if (attachment) Detach(attachment);
    return Finish(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI GuestDispatchClose(PDEVICE_OBJECT device, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    Attachment* attachment = AttachmentOf(irp);
    KIRQL irql;
    (void)device;
    if (attachment) {
        Detach(attachment);
        file->FsContext = NULL;
        ExFreePoolWithTag(attachment, GUEST_POOL_TAG);
        KeAcquireSpinLock(&g_guestDriver.lock, &irql);
        --g_guestDriver.openHandles;
        KeReleaseSpinLock(&g_guestDriver.lock, irql);
    }
    return Finish(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI GuestDispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    UCHAR* buffer = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
    Attachment* attachment = AttachmentOf(irp);
    NTSTATUS status;
    ULONG_PTR information = 0;
    KIRQL irql;
    (void)device;

    if (!attachment) return Finish(irp, STATUS_INVALID_DEVICE_STATE, 0);
    KeAcquireSpinLock(&g_guestDriver.lock, &irql);
    if (code == GUEST_IOCTL_ATTACH) {
        status = TakeAttachRequestLocked(attachment, buffer, inLength, outLength);
        if (NT_SUCCESS(status)) information = GUEST_ATTACH_REQUEST_BYTES;
    } else if (code == GUEST_IOCTL_COUNTS && !attachment->attached) {
        if (!buffer || outLength < sizeof(struct DriverCounts)) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            struct DriverCounts counts = g_guestDriver.counts;
            counts.openHandles = g_guestDriver.openHandles - 1; /* not the asking one */
            RtlCopyMemory(buffer, &counts, sizeof(counts));
            information = sizeof(counts);
            status = STATUS_SUCCESS;
        }
    } else {
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    KeReleaseSpinLock(&g_guestDriver.lock, irql);
    return Finish(irp, status, information);
}

static NTSTATUS StartClock(void) {
    HANDLE thread;
    NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL,
                                           GuestClockThread, NULL);
    if (!NT_SUCCESS(status)) return status;
    status = ObReferenceObjectByHandle(thread, SYNCHRONIZE, NULL, KernelMode,
                                       &g_guestDriver.clockThread, NULL);
    ZwClose(thread);
    return status;
}

static void NTAPI GuestUnload(PDRIVER_OBJECT driver) {
    UNICODE_STRING link;
    KIRQL irql;
    (void)driver;
    KeAcquireSpinLock(&g_guestDriver.lock, &irql);
    g_guestDriver.stopping = TRUE;
    WakeClockLocked();
    KeReleaseSpinLock(&g_guestDriver.lock, irql);
    if (g_guestDriver.clockThread) {
        KeWaitForSingleObject(g_guestDriver.clockThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(g_guestDriver.clockThread);
        g_guestDriver.clockThread = NULL;
    }
    RtlInitUnicodeString(&link, GUEST_DOS_DEVICE_NAME);
    IoDeleteSymbolicLink(&link);
    if (g_device) IoDeleteDevice(g_device);
    g_device = NULL;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    UNICODE_STRING name;
    UNICODE_STRING link;
    NTSTATUS status;
    (void)registryPath;

    KeInitializeSpinLock(&g_guestDriver.lock);
    InitializeListHead(&g_guestDriver.attachments);
    KeInitializeEvent(&g_guestDriver.wakeClock, SynchronizationEvent, FALSE);

    RtlInitUnicodeString(&name, GUEST_DEVICE_NAME);
    status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_device);
    if (!NT_SUCCESS(status)) return status;
    g_device->Flags |= DO_BUFFERED_IO;
    g_device->Flags &= ~DO_DEVICE_INITIALIZING;

    RtlInitUnicodeString(&link, GUEST_DOS_DEVICE_NAME);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(g_device);
        g_device = NULL;
        return status;
    }

    status = StartClock();
    if (!NT_SUCCESS(status)) {
        IoDeleteSymbolicLink(&link);
        IoDeleteDevice(g_device);
        g_device = NULL;
        return status;
    }

    driver->MajorFunction[IRP_MJ_CREATE] = GuestDispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = GuestDispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = GuestDispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = GuestDispatchControl;
    driver->MajorFunction[IRP_MJ_READ] = GuestDispatchRead;
    driver->MajorFunction[IRP_MJ_WRITE] = GuestDispatchWrite;
    driver->DriverUnload = GuestUnload;
    return STATUS_SUCCESS;
}
