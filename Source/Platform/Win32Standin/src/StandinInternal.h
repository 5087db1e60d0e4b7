// The stand-in's private header: its objects, the handle table and the
// pieces the I/O, event and fault files share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <vector>
#include <memory>
#include <mutex>

#include "Win32Standin/StandinControl.h"
#include "Win32Standin/StandinDevice.h"
#include "Win32Standin/Win32Standin.h"

// The opaque request type drivers see; the stand-in's own record derives from it.
struct StandinRequest {};

namespace standin {

enum class ObjectKind { Event, File };

struct Object {
  explicit Object(ObjectKind k) : kind(k) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  const ObjectKind kind;
};

struct Request;

struct Event final : Object {
  Event(bool manual, bool initial) : Object(ObjectKind::Event), manualReset(manual), signaled(initial) {}
  void Set();
  void Reset();
  // Waits up to `milliseconds` (INFINITE for no limit); true when signalled.
  bool Wait(DWORD milliseconds);

  std::mutex mutex;
  std::condition_variable changed;
  const bool manualReset;
  bool signaled;
  // The kept request whose completion signals this event, when its driver
  // lets waiters pump it.
  std::weak_ptr<Request> pumped;
};

// Lets the calling thread pump `request`'s driver for up to `milliseconds`;
// false when the driver has no pump or the file is closing.
bool PumpRequest(const std::shared_ptr<Request>& request, DWORD milliseconds);

struct File;

struct Request : ::StandinRequest {
  StandinRequestKind kind = StandinRequestRead;
  DWORD controlCode = 0;
  void* buffer = nullptr;
  DWORD length = 0;
  void* outputBuffer = nullptr;
  DWORD outputLength = 0;
  DWORD information = 0;
  OVERLAPPED* overlapped = nullptr;
  std::shared_ptr<Event> event;  // kept alive until completion, as the kernel does
  std::shared_ptr<File> file;
  std::atomic<bool> completed{false};
};

struct File final : Object {
  File() : Object(ObjectKind::File) {}
  StandinDriver driver{};
  void* context = nullptr;
  // Signalled on every completion; waited on when an OVERLAPPED has no event.
  std::shared_ptr<Event> completion = std::make_shared<Event>(true, false);

  std::mutex mutex;
  std::condition_variable idle;
  // In issue order; a vector, so that issuing allocates nothing once warm.
  std::vector<std::shared_ptr<Request>> pending;
  int driverCallsInFlight = 0;  // dispatch and cancel calls under way
  bool closed = false;
};

// Handle table: handles are small multiples of 4, as on Windows.
HANDLE InsertHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> LookUpHandle(HANDLE handle);
std::shared_ptr<Object> RemoveHandle(HANDLE handle);
std::shared_ptr<Event> LookUpEvent(HANDLE handle);
std::shared_ptr<File> LookUpFile(HANDLE handle);

// The driver registered for a device path, or the built-in one; false if none.
bool FindDriver(const char* path, StandinDriver* driver);

// The guest link: the built-in hypervisor device.
const StandinDriver& GuestLinkDriver();

// Fault injection: true (and the error) when this call is to fail.
bool InjectedFault(StandinCall call, DWORD* error);

// Counts.
extern std::atomic<DWORD> openFiles;
extern std::atomic<DWORD> openEvents;
extern std::atomic<DWORD> pendingRequests;

// Sets the last error and returns FALSE, for the many failure exits.
inline BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Closes a file whose last handle went away: cancels what it keeps, waits for
// driver calls under way, then lets the driver close it.
void CloseFile(const std::shared_ptr<File>& file);

}  // namespace standin
