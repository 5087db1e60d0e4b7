// The handle table and CloseHandle.
#include <vector>

#include "StandinInternal.h"

namespace standin {

namespace {

struct HandleTable {
  std::mutex mutex;
  std::vector<std::shared_ptr<Object>> slots;
  std::vector<std::size_t> freeSlots;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // outlives every static destructor
  return *table;
}

constexpr std::uintptr_t HandleStep = 4;

bool SlotOf(HANDLE handle, std::size_t* slot) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  if (value == 0 || value % HandleStep != 0) {
    return false;
  }
  *slot = value / HandleStep - 1;
  return true;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<Object> object) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  std::size_t slot;
  if (!table.freeSlots.empty()) {
    slot = table.freeSlots.back();
    table.freeSlots.pop_back();
    table.slots[slot] = std::move(object);
  } else {
    slot = table.slots.size();
    table.slots.push_back(std::move(object));
  }
  return reinterpret_cast<HANDLE>((slot + 1) * HandleStep);
}

std::shared_ptr<Object> LookUpHandle(HANDLE handle) {
  std::size_t slot;
  if (!SlotOf(handle, &slot)) {
    return nullptr;
  }
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  return slot < table.slots.size() ? table.slots[slot] : nullptr;
}

std::shared_ptr<Object> RemoveHandle(HANDLE handle) {
  std::size_t slot;
  if (!SlotOf(handle, &slot)) {
    return nullptr;
  }
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (slot >= table.slots.size() || !table.slots[slot]) {
    return nullptr;
  }
  std::shared_ptr<Object> object = std::move(table.slots[slot]);
  table.freeSlots.push_back(slot);
  return object;
}

std::shared_ptr<Event> LookUpEvent(HANDLE handle) {
  std::shared_ptr<Object> object = LookUpHandle(handle);
  if (!object || object->kind != ObjectKind::Event) {
    return nullptr;
  }
  return std::static_pointer_cast<Event>(object);
}

std::shared_ptr<File> LookUpFile(HANDLE handle) {
  std::shared_ptr<Object> object = LookUpHandle(handle);
  if (!object || object->kind != ObjectKind::File) {
    return nullptr;
  }
  return std::static_pointer_cast<File>(object);
}

}  // namespace standin

using namespace standin;

STANDIN_API BOOL WINAPI CloseHandle(HANDLE handle) {
  DWORD error;
  if (InjectedFault(StandinCallCloseHandle, &error)) {
    return Fail(error);
  }
  std::shared_ptr<Object> object = RemoveHandle(handle);
  if (!object) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  if (object->kind == ObjectKind::File) {
    openFiles.fetch_sub(1);
    CloseFile(std::static_pointer_cast<File>(object));
  } else {
    openEvents.fetch_sub(1);
  }
  return TRUE;
}
