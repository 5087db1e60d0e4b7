#include "protocol/RunRequest.h"

#include <cstring>

#include "protocol/HeapBlock.h"

namespace qv {

namespace {

// Length of `text` if it is shorter than `limit`, else `limit`: never reads
// past the terminator nor more than `limit` bytes.
std::uint32_t BoundedLength(const char* text, std::uint32_t limit) {
  std::uint32_t length = 0;
  while (length < limit && text[length] != '\0') {
    ++length;
  }
  return length;
}

// The request's total size, or 0 when it would exceed MaxMessageBytes.
std::uint32_t RunRequestSize(std::int32_t argc, const char* const* argv) {
  std::uint32_t total = RunMessageMinBytes;
  for (std::int32_t i = 0; i < argc; ++i) {
    const std::uint32_t room = MaxMessageBytes - total;  // total never exceeds the maximum here
    if (room == 0) {
      return 0;
    }
    // A string fits when its length + 1 <= room; measuring up to room bytes
    // is enough to tell.
    const std::uint32_t length = BoundedLength(argv[i], room);
    if (length >= room) {
      return 0;
    }
    total += length + 1;
  }
  return total;
}

}  // namespace

StatusCode BuildRunRequest(std::uint32_t unitId, std::int32_t argc, const char* const* argv,
                           std::uint8_t** block, std::uint32_t* total) {
  *block = nullptr;
  *total = 0;
  if (argc > 0) {
    if (argv == nullptr) {
      return ERROR_INVALID_PARAMETER;
    }
    for (std::int32_t i = 0; i < argc; ++i) {
      if (argv[i] == nullptr) {
        return ERROR_INVALID_PARAMETER;
      }
    }
  }
  const std::uint32_t size = RunRequestSize(argc, argv);
  if (size == 0) {
    return ERROR_BUFFER_OVERFLOW;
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
