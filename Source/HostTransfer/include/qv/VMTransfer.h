/* Files both ways, standard input and run options, over a channel that
 * CommandAttach opened (<qv/VMCommand.h>): one implementation on the host
 * side, for the command line and every binding. Plain C.
 *
 * Every function returns a QvOutcome; on failure it fills *failure (when
 * not null) with the kind, the guest's or the local errno, and one line
 * naming the path and the reason, control characters escaped. Calls on one
 * channel do not overlap (as with the library's own), but CommandKill of
 * the same unit may be sent from another thread meanwhile: it ends the
 * transfer or run, leaving the destination as it was. */
#ifndef QV_VMTRANSFER_H
#define QV_VMTRANSFER_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QV_TRANSFER_API __attribute__((visibility("default")))
#else
#define QV_TRANSFER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum QvOutcome {
  QV_OK = 0,
  QV_FAILED_LINK = 1,      /* the library failed; failure->status holds its status */
  QV_FAILED_REMOTE = 2,    /* the guest's file or directory; failure->guestErrno */
  QV_FAILED_LOCAL = 3,     /* a local file; failure->localErrno */
  QV_FAILED_INTEGRITY = 4, /* what arrived differs from what was sent */
  QV_FAILED_OPTION = 5,    /* a run option: malformed, no such directory or user, not root */
  QV_FAILED_PROTOCOL = 6,  /* the guest's answer broke the rules */
  QV_FAILED_USAGE = 7,     /* the caller's arguments */
  QV_FAILED_CANCELLED = 8, /* the progress callback asked to stop */
  QV_FAILED_LIMIT = 9      /* past a bound of the guest runner */
} QvOutcome;

typedef struct QvFailure {
  int outcome;         /* the QvOutcome returned */
  uint32_t status;     /* QV_FAILED_LINK: the library's status */
  int32_t guestErrno;  /* the guest's errno, or 0 */
  int32_t localErrno;  /* the local errno, or 0 */
  char message[1024];  /* one line, no newline */
} QvFailure;

/* Output as it arrives. stream: 0 text (a plain run's merged output), 1
 * standard output, 2 standard error (a binary run's, byte for byte). */
typedef void (*QvOutputSink)(void* context, int stream, const char* bytes, size_t count);

/* Progress of a transfer: bytes so far and in all (UINT64_MAX: not known
 * yet). A non-zero return stops it (QV_FAILED_CANCELLED). */
typedef int (*QvProgress)(void* context, uint64_t done, uint64_t total);

typedef struct QvRunOptions {
  const char* const* env; /* NAME=VALUE strings, envCount of them */
  size_t envCount;
  const char* cwd;        /* or NULL: the runner's directory */
  const char* user;       /* a name or a number, or NULL: the runner's user */
  const void* stdinBytes; /* with useStdin: fed to the command, handed over before it starts */
  size_t stdinCount;
  int useStdin;
  int binary; /* non-zero: standard output and error apart and byte for byte (streams 1, 2) */
} QvRunOptions;

/* Whether a program name is reserved for the runner's own operations
 * (it starts with byte 0x01): refuse to run it as a command. */
QV_TRANSFER_API int QvIsReservedProgram(const char* program);

/* Runs argv with options (NULL: none) and stores its exit code. */
QV_TRANSFER_API int QvRun(void* channel, uint32_t unit, int argc, const char* const* argv,
                          const QvRunOptions* options, QvOutputSink sink, void* context, uint32_t* exitCode,
                          QvFailure* failure);

/* Copies localPath ("-": standard input) to remotePath, which appears only
 * complete. mode: permission bits, or -1 for the local file's (0644 from
 * standard input). */
QV_TRANSFER_API int QvPut(void* channel, uint32_t unit, const char* localPath, const char* remotePath, int32_t mode,
                          QvProgress progress, void* context, QvFailure* failure);

/* Copies remotePath to localPath ("-": standard output), which appears only
 * complete, with the remote file's permission bits (0777 at most). */
QV_TRANSFER_API int QvGet(void* channel, uint32_t unit, const char* remotePath, const char* localPath,
                          QvProgress progress, void* context, QvFailure* failure);

/* A line about an entry a tree copy skipped (a device, a socket, a FIFO),
 * control characters escaped. */
typedef void (*QvNotice)(void* context, const char* line);

/* Copies the directory tree at localPath to remotePath (made if missing,
 * merged into if there): regular files with their modes, each checked and
 * placed whole as QvPut does, directories (empty ones too) and symbolic
 * links as links; anything else is skipped and told to notice. progress
 * counts bytes of all files, total unknown. Both callbacks get context. */
QV_TRANSFER_API int QvPutTree(void* channel, uint32_t unit, const char* localPath, const char* remotePath,
                              QvProgress progress, QvNotice notice, void* context, QvFailure* failure);

/* Copies the guest's directory tree at remotePath to localPath (made if
 * missing, merged into if there), as QvPutTree does the other way. The
 * guest is not trusted: nothing is created, replaced or followed outside
 * localPath whatever it answers (a name that leaves the tree, passes
 * through a link or comes twice fails the copy). */
QV_TRANSFER_API int QvGetTree(void* channel, uint32_t unit, const char* remotePath, const char* localPath,
                              QvProgress progress, QvNotice notice, void* context, QvFailure* failure);

#ifdef __cplusplus
}
#endif

#endif /* QV_VMTRANSFER_H */
