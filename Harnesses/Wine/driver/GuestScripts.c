/* The scripted guests: a strict check of every host message, then the
 * guest's answer, queued as the chunks that the host's reads will return.
 *
 * The checks are stricter than a real guest's: a write that is not exactly
 * one well-formed host message for the attached unit fails with
 * STATUS_INVALID_PARAMETER, so the host sees ERROR_INVALID_PARAMETER.
 */
#include "GuestDriver.h"

ULONG LoadGuestWord(const UCHAR* bytes, ULONG offset) {
    const UCHAR* p = bytes + offset;
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

static void StoreGuestWord(UCHAR* bytes, ULONG offset, ULONG value) {
    UCHAR* p = bytes + offset;
    p[0] = (UCHAR)value;
    p[1] = (UCHAR)(value >> 8);
    p[2] = (UCHAR)(value >> 16);
    p[3] = (UCHAR)(value >> 24);
}

/* ---- composing chunks ------------------------------------------------- */

/* Queues an empty chunk released delayMs after the previous one (or after
 * now); null when the queue is full. */
static GuestChunk* NewChunk(Attachment* attachment, ULONG delayMs, ULONGLONG now) {
    GuestChunk* chunk;
    ULONGLONG base;
    if (attachment->count == GUEST_CHUNK_QUEUE_CAPACITY) return NULL;
    base = attachment->count && attachment->lastRelease > now ? attachment->lastRelease : now;
    chunk = &attachment->chunks[(attachment->head + attachment->count) % GUEST_CHUNK_QUEUE_CAPACITY];
    chunk->releaseAt = base + (ULONGLONG)delayMs * HUNDRED_NS_PER_MS;
    chunk->status = STATUS_SUCCESS;
    chunk->length = 0;
    attachment->lastRelease = chunk->releaseAt;
    ++attachment->count;
    return chunk;
}

/* Appends one message; the payload words and the text follow the kind.
 * declaredExtra lets a message claim more bytes than it carries. */
static BOOLEAN PutMessage(GuestChunk* chunk, ULONG tag, ULONG kind, const ULONG* words,
                          ULONG wordCount, const char* text, ULONG textLength,
                          ULONG declaredExtra) {
    ULONG size = GUEST_FIXED_MESSAGE_BYTES + wordCount * 4 + textLength;
    UCHAR* at;
    ULONG i;
    if (!chunk || size > GUEST_CHUNK_CAPACITY - chunk->length) return FALSE;
    at = chunk->bytes + chunk->length;
    RtlZeroMemory(at, size);
    StoreGuestWord(at, 0, tag);
    StoreGuestWord(at, 8, GUEST_TAG_SERVICE);
    StoreGuestWord(at, 16, size - GUEST_HEADER_BYTES + declaredExtra);
    StoreGuestWord(at, 24, kind);
    for (i = 0; i < wordCount; ++i) StoreGuestWord(at, 28 + 4 * i, words[i]);
    if (textLength) RtlCopyMemory(at + 28 + 4 * wordCount, text, textLength);
    chunk->length += size;
    return TRUE;
}

static ULONG TextLength(const char* text) {
    ULONG length = 0;
    while (text[length]) ++length;
    return length;
}

static BOOLEAN PutPong(GuestChunk* chunk) {
    return PutMessage(chunk, GUEST_TAG_GUEST, GUEST_KIND_PONG, NULL, 0, NULL, 0, 0);
}

static BOOLEAN PutExit(GuestChunk* chunk, ULONG exitCode) {
    return PutMessage(chunk, GUEST_TAG_GUEST, GUEST_KIND_EXIT, &exitCode, 1, NULL, 0, 0);
}

static BOOLEAN PutOutputTagged(GuestChunk* chunk, ULONG tag, ULONG stream, const char* text,
                               ULONG length) {
    ULONG words[2];
    words[0] = stream;
    words[1] = length;
    return PutMessage(chunk, tag, GUEST_KIND_OUTPUT, words, 2, text, length, 0);
}

static BOOLEAN PutOutput(GuestChunk* chunk, const char* text, ULONG length) {
    return PutOutputTagged(chunk, GUEST_TAG_GUEST, 1, text, length);
}

/* ---- checking host messages ------------------------------------------- */

/* The strings of a run: exactly argc of them, each NUL-terminated, filling
 * the message to its end. */
static BOOLEAN RunStringsValid(const UCHAR* message, ULONG length, LONG argc) {
    ULONG offset = GUEST_RUN_MIN_BYTES;
    LONG seen = 0;
    if (argc <= 0) return length == GUEST_RUN_MIN_BYTES;
    if (length == GUEST_RUN_MIN_BYTES || message[length - 1] != 0) return FALSE;
    for (; offset < length; ++offset) {
        if (message[offset] == 0) ++seen;
    }
    return seen == argc;
}

static BOOLEAN HostMessageValid(const Attachment* attachment, const UCHAR* message,
                                ULONG length) {
    ULONG kind;
    if (length < GUEST_FIXED_MESSAGE_BYTES || length > GUEST_MAX_MESSAGE_BYTES) return FALSE;
    if (LoadGuestWord(message, 0) != GUEST_TAG_HOST || LoadGuestWord(message, 4) != 0 ||
        LoadGuestWord(message, 8) != GUEST_TAG_SERVICE ||
        LoadGuestWord(message, 12) != attachment->unit ||
        LoadGuestWord(message, 16) != length - GUEST_HEADER_BYTES ||
        LoadGuestWord(message, 20) != 0) {
        return FALSE;
    }
    kind = LoadGuestWord(message, 24);
    if (kind == GUEST_KIND_PING || kind == GUEST_KIND_KILL) {
        return length == GUEST_FIXED_MESSAGE_BYTES;
    }
    if (kind == GUEST_KIND_RUN) {
        return length >= GUEST_RUN_MIN_BYTES &&
               RunStringsValid(message, length, (LONG)LoadGuestWord(message, 28));
    }
    return FALSE;
}

/* ---- the guests' answers ---------------------------------------------- */

/* A chunk for the answering guests; the one with empty reads puts a read of
 * 0 bytes before each. */
static GuestChunk* AnswerChunk(Attachment* attachment, ULONG delayMs, ULONGLONG now) {
    if (attachment->guest == GuestEmptyReads) {
        if (!NewChunk(attachment, delayMs, now)) return NULL;
        delayMs = 0;
    }
    return NewChunk(attachment, delayMs, now);
}

/* Only called for a message that HostMessageValid accepted, so the strings
 * are there and terminated. */
static BOOLEAN AnswerRun(Attachment* attachment, const UCHAR* message, ULONGLONG now) {
    LONG argc = (LONG)LoadGuestWord(message, 28);
    ULONG offset = GUEST_RUN_MIN_BYTES;
    ULONG delayMs = 0;
    GuestChunk* last;
    if (argc > 0 && (ULONG)argc <= GUEST_MAX_ECHOED_ARGUMENTS) {
        GuestChunk* chunk = NULL;
        LONG i;
        for (i = 0; i < argc; ++i) {
            const char* text = (const char*)message + offset;
            ULONG textLength = TextLength(text);
            /* The first argument in a read of its own, the rest together. */
            if (i < 2) {
                chunk = AnswerChunk(attachment, delayMs, now);
                delayMs = GUEST_READ_PAUSE_MS;
            }
            if (!PutOutput(chunk, text, textLength)) return FALSE;
            offset += textLength + 1;
        }
    }
    last = AnswerChunk(attachment, delayMs, now);
    return PutOutput(last, GUEST_DONE_TEXT, TextLength(GUEST_DONE_TEXT)) &&
           PutExit(last, GUEST_ANSWERED_EXIT_BASE + (ULONG)argc);
}

/* One good output, then the malformed message in a later read. */
static BOOLEAN AnswerRunMalformed(Attachment* attachment, ULONGLONG now) {
    static const char mark[] = "x";
    GuestChunk* bad;
    if (!PutOutput(NewChunk(attachment, 0, now), GUEST_BEFORE_TEXT,
                   TextLength(GUEST_BEFORE_TEXT))) {
        return FALSE;
    }
    bad = NewChunk(attachment, GUEST_READ_PAUSE_MS, now);
    switch (attachment->guest) {
    case GuestBadTag:
        return PutOutputTagged(bad, GUEST_TAG_HOST, 1, mark, 1);
    case GuestPongInRun:
        return PutPong(bad);
    case GuestTruncated: {
        /* Claims ten more text bytes than the read holds. */
        ULONG words[2] = {1, 11};
        return PutMessage(bad, GUEST_TAG_GUEST, GUEST_KIND_OUTPUT, words, 2, mark, 1, 10);
    }
    case GuestWrongStream:
        return PutOutputTagged(bad, GUEST_TAG_GUEST, 2, mark, 1);
    case GuestExitThenBadTag:
        return PutExit(bad, 5) && PutOutputTagged(bad, GUEST_TAG_HOST, 1, mark, 1);
    default:
        return FALSE;
    }
}

/* A read that fails instead of returning anything. */
static BOOLEAN PutFailedRead(Attachment* attachment, ULONG delayMs, ULONGLONG now) {
    GuestChunk* chunk = NewChunk(attachment, delayMs, now);
    if (!chunk) return FALSE;
    chunk->status = GUEST_FAILED_IO_STATUS;
    return TRUE;
}

static BOOLEAN AnswerPing(Attachment* attachment, ULONGLONG now) {
    switch (attachment->guest) {
    case GuestSilent:
        return TRUE;
    case GuestFailsReads:
        return PutFailedRead(attachment, 0, now);
    case GuestLate:
        return PutPong(NewChunk(attachment, GUEST_LATE_ANSWER_MS, now));
    case GuestEmptyReads:
        return NewChunk(attachment, 0, now) != NULL;
    default:
        return PutPong(NewChunk(attachment, 0, now));
    }
}

static BOOLEAN AnswerRunRequest(Attachment* attachment, const UCHAR* message, ULONGLONG now) {
    switch (attachment->guest) {
    case GuestAnswering:
    case GuestPendingWrites:
    case GuestEmptyReads:
        return AnswerRun(attachment, message, now);
    case GuestLongRun:
        return PutOutput(NewChunk(attachment, 0, now), GUEST_RUNNING_TEXT,
                         TextLength(GUEST_RUNNING_TEXT));
    case GuestFailsReads:
        return PutOutput(NewChunk(attachment, 0, now), GUEST_BEFORE_TEXT,
                         TextLength(GUEST_BEFORE_TEXT)) &&
               PutFailedRead(attachment, GUEST_READ_PAUSE_MS, now);
    case GuestBadTag:
    case GuestPongInRun:
    case GuestTruncated:
    case GuestWrongStream:
    case GuestExitThenBadTag:
        return AnswerRunMalformed(attachment, now);
    default:
        return TRUE; /* the silent and the late guest never answer a run */
    }
}

static BOOLEAN AnswerKill(Attachment* attachment, ULONGLONG now) {
    if (attachment->guest != GuestLongRun) return TRUE;
    return PutExit(NewChunk(attachment, 0, now), GUEST_KILLED_EXIT_CODE);
}

NTSTATUS TakeHostMessageLocked(Attachment* attachment, const UCHAR* message, ULONG length,
                               ULONGLONG now) {
    ULONG countBefore = attachment->count;
    ULONGLONG lastReleaseBefore = attachment->lastRelease;
    BOOLEAN queued;
    if (!HostMessageValid(attachment, message, length)) return STATUS_INVALID_PARAMETER;
    switch (LoadGuestWord(message, 24)) {
    case GUEST_KIND_PING:
        queued = AnswerPing(attachment, now);
        break;
    case GUEST_KIND_RUN:
        queued = AnswerRunRequest(attachment, message, now);
        break;
    default:
        queued = AnswerKill(attachment, now);
        break;
    }
    if (queued) return STATUS_SUCCESS;
    /* An answer that does not fit the queue fails the write, whole. */
    attachment->count = countBefore;
    attachment->lastRelease = lastReleaseBefore;
    return STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS TakeAttachRequestLocked(Attachment* attachment, const UCHAR* request, ULONG inLength,
                                 ULONG outLength) {
    ULONG offset;
    ULONG target;
    if (attachment->attached) return STATUS_INVALID_DEVICE_STATE;
    if (!request || inLength != GUEST_ATTACH_REQUEST_BYTES ||
        outLength != GUEST_ATTACH_REQUEST_BYTES || LoadGuestWord(request, 4) != 1 ||
        LoadGuestWord(request, 8) != GUEST_TAG_SERVICE) {
        return STATUS_INVALID_PARAMETER;
    }
    for (offset = 16; offset < GUEST_ATTACH_REQUEST_BYTES; ++offset) {
        if (request[offset]) return STATUS_INVALID_PARAMETER;
    }
    target = LoadGuestWord(request, 0);
    if (target == GuestRefusesAccess) return STATUS_ACCESS_DENIED;
    if (target == GuestRefusesRequest) return STATUS_INVALID_DEVICE_REQUEST;
    if (target < GuestAnswering || target > GuestLastScript) return STATUS_INVALID_PARAMETER;

    attachment->guest = target;
    attachment->unit = LoadGuestWord(request, 12);
    attachment->attached = TRUE;
    InsertTailList(&g_guestDriver.attachments, &attachment->link);
    return STATUS_SUCCESS;
}
