// Unnamed events and waiting on them.
#include <chrono>

#include "StandinInternal.h"

namespace standin {

void Event::Set() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    signaled = true;
  }
  changed.notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex);
  signaled = false;
}

bool Event::Wait(DWORD milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock<std::mutex> lock(mutex);
  const auto isSignaled = [this] { return signaled; };
  if (!signaled) {
    // Serve the request behind this event on this thread, if its driver can.
    std::shared_ptr<Request> request = pumped.lock();
    if (request) {
      lock.unlock();
      PumpRequest(request, milliseconds);
      lock.lock();
    }
  }
  if (milliseconds == INFINITE) {
    changed.wait(lock, isSignaled);
  } else if (!changed.wait_until(lock, deadline, isSignaled)) {
    return false;
  }
  if (!manualReset) {
    signaled = false;
  }
  return true;
}

}  // namespace standin

using namespace standin;

STANDIN_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  DWORD error;
  if (InjectedFault(StandinCallCreateEvent, &error)) {
    SetLastError(error);
    return nullptr;
  }
  if (name != nullptr) {  // only unnamed events are needed, so named ones are refused
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE handle = InsertHandle(std::make_shared<Event>(manualReset != FALSE, initialState != FALSE));
  openEvents.fetch_add(1);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

STANDIN_API BOOL WINAPI SetEvent(HANDLE handle) {
  std::shared_ptr<Event> event = LookUpEvent(handle);
  if (!event) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  event->Set();
  return TRUE;
}

STANDIN_API BOOL WINAPI ResetEvent(HANDLE handle) {
  std::shared_ptr<Event> event = LookUpEvent(handle);
  if (!event) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  event->Reset();
  return TRUE;
}

STANDIN_API DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  DWORD error;
  if (InjectedFault(StandinCallWaitForSingleObject, &error)) {
    SetLastError(error);
    return WAIT_FAILED;
  }
  std::shared_ptr<Object> object = LookUpHandle(handle);
  std::shared_ptr<Event> event;
  if (object && object->kind == ObjectKind::Event) {
    event = std::static_pointer_cast<Event>(object);
  } else if (object && object->kind == ObjectKind::File) {
    event = std::static_pointer_cast<File>(object)->completion;
  } else {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return event->Wait(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}
