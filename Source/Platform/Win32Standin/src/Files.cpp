// Device files and overlapped I/O: requests issued to a driver, completed at
// once or later, waited for and cancelled.
#include <algorithm>

#include "StandinInternal.h"

namespace standin {

namespace {

ULONG_PTR LoadStatus(const OVERLAPPED* overlapped) {
  return __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE);
}

// Fills the caller's OVERLAPPED and signals its event. The OVERLAPPED is
// published last and never touched again: the caller may free it at once.
BOOL Complete(Request* request, DWORD error, DWORD bytes) {
  if (request->completed.exchange(true)) {
    return FALSE;
  }
  const std::shared_ptr<File> file = request->file;
  std::shared_ptr<Request> keep;  // the request outlives its removal from the list
  {
    std::lock_guard<std::mutex> lock(file->mutex);
    auto it = std::find_if(file->pending.begin(), file->pending.end(),
                           [request](const std::shared_ptr<Request>& r) { return r.get() == request; });
    if (it != file->pending.end()) {
      keep = std::move(*it);
      file->pending.erase(it);
    }
  }
  pendingRequests.fetch_sub(1);
  OVERLAPPED* overlapped = request->overlapped;
  overlapped->InternalHigh = bytes;
  __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(error), __ATOMIC_RELEASE);
  if (request->event) {
    request->event->Set();
  }
  file->completion->Set();
  return TRUE;
}

void EndDriverCall(File& file) {
  std::lock_guard<std::mutex> lock(file.mutex);
  if (--file.driverCallsInFlight == 0 && file.closed) {
    file.idle.notify_all();
  }
}

// Waits for a pending operation and reports it as GetOverlappedResult does.
BOOL AwaitCompletion(const OVERLAPPED* overlapped, Event& event, DWORD* bytes) {
  ULONG_PTR status;
  while ((status = LoadStatus(overlapped)) == STATUS_PENDING) {
    event.Wait(INFINITE);
  }
  if (bytes != nullptr) {
    *bytes = static_cast<DWORD>(overlapped->InternalHigh);
  }
  return status == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(status));
}

// Issues one request to the file's driver. With an OVERLAPPED the call
// returns at once (TRUE, or FALSE with ERROR_IO_PENDING or the error); without
// one it waits for completion, as for a handle opened without overlapping.
BOOL Issue(HANDLE handle, const std::shared_ptr<Request>& request, OVERLAPPED* overlapped, DWORD* bytes) {
  const std::shared_ptr<File> file = LookUpFile(handle);
  if (!file) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  OVERLAPPED local{};
  const bool waitHere = overlapped == nullptr;
  if (waitHere) {
    overlapped = &local;
    request->event = std::make_shared<Event>(true, false);
  } else if (overlapped->hEvent != nullptr) {
    request->event = LookUpEvent(overlapped->hEvent);
    if (!request->event) {
      return Fail(ERROR_INVALID_HANDLE);
    }
    request->event->Reset();
  }
  if (bytes != nullptr) {
    *bytes = 0;
  }
  overlapped->InternalHigh = 0;
  __atomic_store_n(&overlapped->Internal, STATUS_PENDING, __ATOMIC_RELEASE);
  request->overlapped = overlapped;
  request->file = file;
  {
    std::lock_guard<std::mutex> lock(file->mutex);
    if (file->closed) {
      return Fail(ERROR_INVALID_HANDLE);
    }
    file->pending.push_back(request);
    ++file->driverCallsInFlight;
  }
  file->completion->Reset();
  pendingRequests.fetch_add(1);
  const DWORD status = file->driver.dispatch(file->context, request.get());
  EndDriverCall(*file);
  if (status != ERROR_IO_PENDING) {
    Complete(request.get(), status, request->information);
  } else if (file->driver.pump != nullptr) {
    for (Event* waitable : {request->event.get(), file->completion.get()}) {
      if (waitable != nullptr) {
        std::lock_guard<std::mutex> lock(waitable->mutex);
        waitable->pumped = request;
      }
    }
  }
  if (waitHere) {
    return AwaitCompletion(overlapped, *request->event, bytes);
  }
  if (status == ERROR_IO_PENDING) {
    return Fail(ERROR_IO_PENDING);
  }
  if (bytes != nullptr) {
    *bytes = static_cast<DWORD>(overlapped->InternalHigh);
  }
  return status == ERROR_SUCCESS ? TRUE : Fail(status);
}

std::shared_ptr<Request> NewRequest(StandinRequestKind kind, void* buffer, DWORD length) {
  auto request = std::make_shared<Request>();
  request->kind = kind;
  request->buffer = buffer;
  request->length = length;
  return request;
}

}  // namespace

bool PumpRequest(const std::shared_ptr<Request>& request, DWORD milliseconds) {
  const std::shared_ptr<File>& file = request->file;
  {
    std::lock_guard<std::mutex> lock(file->mutex);
    if (file->closed || file->driver.pump == nullptr || request->completed.load()) {
      return false;
    }
    ++file->driverCallsInFlight;  // the driver's close waits for the pump to return
  }
  file->driver.pump(file->context, request.get(), milliseconds);
  EndDriverCall(*file);
  return true;
}

void CloseFile(const std::shared_ptr<File>& file) {
  std::vector<std::shared_ptr<Request>> kept;
  {
    std::lock_guard<std::mutex> lock(file->mutex);
    file->closed = true;
    kept = file->pending;
    ++file->driverCallsInFlight;
  }
  if (file->driver.cancel != nullptr) {
    for (const std::shared_ptr<Request>& request : kept) {
      if (!request->completed.load()) {
        file->driver.cancel(file->context, request.get());
      }
    }
  }
  {
    std::unique_lock<std::mutex> lock(file->mutex);
    --file->driverCallsInFlight;
    file->idle.wait(lock, [&file] { return file->driverCallsInFlight == 0; });
  }
  if (file->driver.close != nullptr) {
    file->driver.close(file->context);
  }
}

}  // namespace standin

using namespace standin;

STANDIN_API HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  DWORD error;
  if (InjectedFault(StandinCallCreateFile, &error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  auto file = std::make_shared<File>();
  if (fileName == nullptr || !FindDriver(fileName, &file->driver)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  error = file->driver.open(file->driver.driverContext, &file->context);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = InsertHandle(file);
  openFiles.fetch_add(1);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

STANDIN_API BOOL WINAPI DeviceIoControl(HANDLE device, DWORD controlCode, LPVOID inBuffer, DWORD inBufferSize,
                                        LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                                        LPOVERLAPPED overlapped) {
  DWORD error;
  if (InjectedFault(StandinCallDeviceIoControl, &error)) {
    return Fail(error);
  }
  std::shared_ptr<Request> request = NewRequest(StandinRequestControl, inBuffer, inBufferSize);
  request->controlCode = controlCode;
  request->outputBuffer = outBuffer;
  request->outputLength = outBufferSize;
  return Issue(device, request, overlapped, bytesReturned);
}

STANDIN_API BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                                  LPOVERLAPPED overlapped) {
  DWORD error;
  if (InjectedFault(StandinCallWriteFile, &error)) {
    return Fail(error);
  }
  return Issue(file, NewRequest(StandinRequestWrite, const_cast<void*>(buffer), bytesToWrite), overlapped,
               bytesWritten);
}

STANDIN_API BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                                 LPOVERLAPPED overlapped) {
  DWORD error;
  if (InjectedFault(StandinCallReadFile, &error)) {
    return Fail(error);
  }
  return Issue(file, NewRequest(StandinRequestRead, buffer, bytesToRead), overlapped, bytesRead);
}

STANDIN_API BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                                            BOOL wait) {
  // An injected failure stands for an operation that completed with that
  // error: with waiting on, it still waits for the real completion, so the
  // caller may free the record afterwards, as with a real failure.
  DWORD error;
  const bool faulted = InjectedFault(StandinCallGetOverlappedResult, &error);
  std::shared_ptr<Event> event;
  if (overlapped->hEvent != nullptr) {
    event = LookUpEvent(overlapped->hEvent);
  } else if (std::shared_ptr<File> owner = LookUpFile(file)) {
    event = owner->completion;
  }
  if (LoadStatus(overlapped) == STATUS_PENDING && wait == FALSE) {
    std::shared_ptr<Request> pumped;
    if (event) {
      std::lock_guard<std::mutex> lock(event->mutex);
      pumped = event->pumped.lock();
    }
    if (pumped) {
      PumpRequest(pumped, 0);  // takes in what has arrived, for a driver that is pumped
    }
    if (LoadStatus(overlapped) == STATUS_PENDING) {
      return Fail(faulted ? error : ERROR_IO_INCOMPLETE);
    }
  }
  if (!event) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  const BOOL completed = AwaitCompletion(overlapped, *event, bytesTransferred);
  return faulted ? Fail(error) : completed;
}

STANDIN_API BOOL WINAPI CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped) {
  DWORD error;
  if (InjectedFault(StandinCallCancelIoEx, &error)) {
    return Fail(error);
  }
  const std::shared_ptr<File> file = LookUpFile(handle);
  if (!file) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  std::list<std::shared_ptr<Request>> matching;
  {
    std::lock_guard<std::mutex> lock(file->mutex);
    for (const std::shared_ptr<Request>& request : file->pending) {
      if (overlapped == nullptr || request->overlapped == overlapped) {
        matching.push_back(request);
      }
    }
    if (matching.empty()) {
      return Fail(ERROR_NOT_FOUND);
    }
    ++file->driverCallsInFlight;
  }
  if (file->driver.cancel != nullptr) {
    for (const std::shared_ptr<Request>& request : matching) {
      if (!request->completed.load()) {
        file->driver.cancel(file->context, request.get());
      }
    }
  }
  EndDriverCall(*file);
  return TRUE;
}

STANDIN_API StandinRequestKind StandinRequestGetKind(const StandinRequest* request) {
  return static_cast<const Request*>(request)->kind;
}
STANDIN_API DWORD StandinRequestControlCode(const StandinRequest* request) {
  return static_cast<const Request*>(request)->controlCode;
}
STANDIN_API void* StandinRequestBuffer(const StandinRequest* request) {
  return static_cast<const Request*>(request)->buffer;
}
STANDIN_API DWORD StandinRequestLength(const StandinRequest* request) {
  return static_cast<const Request*>(request)->length;
}
STANDIN_API void* StandinRequestOutputBuffer(const StandinRequest* request) {
  return static_cast<const Request*>(request)->outputBuffer;
}
STANDIN_API DWORD StandinRequestOutputLength(const StandinRequest* request) {
  return static_cast<const Request*>(request)->outputLength;
}
STANDIN_API void StandinSetRequestInformation(StandinRequest* request, DWORD bytes) {
  static_cast<Request*>(request)->information = bytes;
}
STANDIN_API BOOL StandinCompleteRequest(StandinRequest* request, DWORD error, DWORD bytes) {
  return Complete(static_cast<Request*>(request), error, bytes);
}
