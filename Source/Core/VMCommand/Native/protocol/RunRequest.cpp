#include "protocol/RunRequest.h"

#include <cstring>

#include "protocol/HeapBlock.h"

namespace qv {

namespace {

// Length of `text` if it is shorter than `limit`, else `limit`: never reads
// past the terminator nor more than `limit` bytes (memchr stops at the first
// match), at the speed of the C library's scan: a data request's string is
// some 8 KiB, measured and copied for every request of a transfer.
std::uint32_t BoundedLength(const char* text, std::uint32_t limit) {
  const void* end = std::memchr(text, '\0', limit);
  return end == nullptr ? limit : static_cast<std::uint32_t>(static_cast<const char*>(end) - text);
}

// Measures the request: 0 with its total size, ERROR_INVALID_PARAMETER for
// a missing string, or ERROR_BUFFER_OVERFLOW once it would exceed the limit.
// Entries are read one by one only as far as the limit allows, so a huge argc
// is refused without reading argv to its end.
StatusCode MeasureRunRequest(std::int32_t argc, const char* const* argv, std::uint32_t* total) {
  *total = RunMessageMinBytes;
  if (argc <= 0) {
    return ERROR_SUCCESS;
  }
  if (argv == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  for (std::int32_t i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) {
      return ERROR_INVALID_PARAMETER;
    }
    const std::uint32_t room = MaxMessageBytes - *total;  // the total never exceeds the maximum here
    // A string fits when its length + 1 <= room; measuring up to room bytes
    // is enough to tell.
    const std::uint32_t length = BoundedLength(argv[i], room);
    if (length >= room) {
      return ERROR_BUFFER_OVERFLOW;
    }
    *total += length + 1;
  }
  return ERROR_SUCCESS;
}

}  // namespace

StatusCode BuildRunRequest(std::uint32_t unitId, std::int32_t argc, const char* const* argv,
                           std::uint8_t** block, std::uint32_t* total) {
  *block = nullptr;
  *total = 0;
  std::uint32_t size = 0;
  const StatusCode measured = MeasureRunRequest(argc, argv, &size);
  if (measured != ERROR_SUCCESS) {
    return measured;
  }
  auto* request = static_cast<std::uint8_t*>(HeapBlockAllocate(MaxMessageBytes));
  if (request == nullptr) {
    return ERROR_OUTOFMEMORY;
  }
  std::memset(request, 0, MaxMessageBytes);
  ComposeHostHeader(request, unitId, size - HeaderBytes);
  StoreWord(request, OffsetKind, KindRun);
  StoreWord(request, OffsetRunArgc, static_cast<std::uint32_t>(argc));
  std::uint32_t offset = OffsetRunStrings;
  for (std::int32_t i = 0; i < argc; ++i) {
    const std::uint32_t length = BoundedLength(argv[i], size - offset);
    std::memcpy(request + offset, argv[i], length);  // the NUL is already there
    offset += length + 1;
  }
  *block = request;
  *total = size;
  return ERROR_SUCCESS;
}

}  // namespace qv
