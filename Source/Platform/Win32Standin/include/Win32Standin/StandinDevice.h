// The stand-in's device namespace: a driver registers a device name ("\\.\X")
// with entry points that the I/O functions call, as the I/O manager calls a
// kernel driver's dispatch routines.
//
// Every read, write and control call becomes a request. A dispatch routine
// either completes it at once by returning a status other than
// ERROR_IO_PENDING (setting the byte count first with
// StandinSetRequestInformation), or keeps it, returns ERROR_IO_PENDING and
// later calls StandinCompleteRequest from any thread. A kept request stays
// valid until it is completed; completing it twice is harmless (the first
// completion wins), so a cancel routine and a late completion may race.
#pragma once

#include "Win32Standin/Win32Standin.h"

struct StandinRequest;

enum StandinRequestKind : DWORD {
  StandinRequestRead = 1,
  StandinRequestWrite = 2,
  StandinRequestControl = 3,
};

struct StandinDriver {
  // Opens one file on the device; *fileContext is handed to every other
  // entry point for that file. Returns 0 or the error CreateFileA reports.
  DWORD (*open)(void* driverContext, void** fileContext);
  // Read, write and control requests. Return ERROR_IO_PENDING to keep it.
  DWORD (*dispatch)(void* fileContext, StandinRequest* request);
  // Asked to give up a kept request; the driver completes it, normally with
  // ERROR_OPERATION_ABORTED. Null: kept requests cannot be cancelled.
  void (*cancel)(void* fileContext, StandinRequest* request);
  // The last handle to the file was closed, after every kept request was
  // asked to cancel. The driver completes whatever it still keeps and
  // releases the file context.
  void (*close)(void* fileContext);
  void* driverContext;
  // Optional. For a driver whose kept reads are served by whichever thread
  // waits for them: while a thread waits for a kept request, the stand-in
  // calls this on that thread instead of putting it to sleep at once. It
  // returns when the request has completed or `milliseconds` (INFINITE for no
  // limit) have passed, so the waiter takes the data off the wire itself and
  // no other thread has to wake it.
  void (*pump)(void* fileContext, StandinRequest* request, DWORD milliseconds);
};

// Registers `driver` under `name` (e.g. "\\\\.\\Nimbrovane-QV-Hypervisor"),
// replacing an earlier registration of the same name for later opens.
STANDIN_API void StandinRegisterDevice(const char* name, const StandinDriver* driver);
STANDIN_API void StandinUnregisterDevice(const char* name);

STANDIN_API StandinRequestKind StandinRequestGetKind(const StandinRequest* request);
STANDIN_API DWORD StandinRequestControlCode(const StandinRequest* request);
// The caller's buffers: for a read, the destination; for a write, the source;
// for a control request, the input and the output buffers.
STANDIN_API void* StandinRequestBuffer(const StandinRequest* request);
STANDIN_API DWORD StandinRequestLength(const StandinRequest* request);
STANDIN_API void* StandinRequestOutputBuffer(const StandinRequest* request);
STANDIN_API DWORD StandinRequestOutputLength(const StandinRequest* request);

// The byte count reported when a dispatch routine completes a request at once.
STANDIN_API void StandinSetRequestInformation(StandinRequest* request, DWORD bytes);

// Completes a kept request with a system error number (0 for success) and a
// byte count. Returns FALSE when it had already been completed.
STANDIN_API BOOL StandinCompleteRequest(StandinRequest* request, DWORD error, DWORD bytes);
