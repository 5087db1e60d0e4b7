// The handle table and CloseHandle.
#include <atomic>
#include <vector>

#include "StandinInternal.h"

namespace standin {

namespace {

// The table is split into shards, each with its own lock, so threads that
// open and close events at a high rate do not queue on one mutex. A thread
// inserts into the shard its id picks; the shard is part of the handle value.
constexpr std::size_t Shards = 64;
constexpr std::uintptr_t HandleStep = 4;  // handles are multiples of 4, as on Windows

struct Shard {
  std::mutex mutex;
  std::vector<std::shared_ptr<Object>> slots;
  std::vector<std::size_t> freeSlots;
};

Shard* Table() {
  static Shard* shards = new Shard[Shards];  // outlives every static destructor
  return shards;
}

std::size_t ThisThreadsShard() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % Shards;
  return shard;
}

bool Decode(HANDLE handle, Shard** shard, std::size_t* slot) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  if (value == 0 || value % HandleStep != 0) {
    return false;
  }
  const std::uintptr_t index = value / HandleStep - 1;
  *shard = &Table()[index % Shards];
  *slot = index / Shards;
  return true;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<Object> object) {
  const std::size_t shardIndex = ThisThreadsShard();
  Shard& shard = Table()[shardIndex];
  std::lock_guard<std::mutex> lock(shard.mutex);
  std::size_t slot;
  if (!shard.freeSlots.empty()) {
    slot = shard.freeSlots.back();
    shard.freeSlots.pop_back();
    shard.slots[slot] = std::move(object);
  } else {
    slot = shard.slots.size();
    shard.slots.push_back(std::move(object));
  }
  return reinterpret_cast<HANDLE>((slot * Shards + shardIndex + 1) * HandleStep);
}

std::shared_ptr<Object> LookUpHandle(HANDLE handle) {
  Shard* shard;
  std::size_t slot;
  if (!Decode(handle, &shard, &slot)) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(shard->mutex);
  return slot < shard->slots.size() ? shard->slots[slot] : nullptr;
}

std::shared_ptr<Object> RemoveHandle(HANDLE handle) {
  Shard* shard;
  std::size_t slot;
  if (!Decode(handle, &shard, &slot)) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(shard->mutex);
  if (slot >= shard->slots.size() || !shard->slots[slot]) {
    return nullptr;
  }
  std::shared_ptr<Object> object = std::move(shard->slots[slot]);
  shard->freeSlots.push_back(slot);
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
