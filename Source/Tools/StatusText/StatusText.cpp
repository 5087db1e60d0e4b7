#include "StatusText.h"

namespace {

// X(number, name, sentence)
#define QV_STATUS_TABLE(X)                                                                               \
  X(0, ERROR_SUCCESS, "the operation succeeded")                                                         \
  X(1, ERROR_INVALID_FUNCTION, "the guest sent a message of a kind it may not send here")                \
  X(2, ERROR_FILE_NOT_FOUND, "the hypervisor device or the guest endpoint does not exist")               \
  X(5, ERROR_ACCESS_DENIED, "access to the hypervisor device or the guest endpoint was denied")          \
  X(6, ERROR_INVALID_HANDLE, "the channel handle is not valid")                                          \
  X(8, ERROR_NOT_ENOUGH_MEMORY, "the host ran out of resources")                                         \
  X(13, ERROR_INVALID_DATA, "the guest sent a malformed message")                                        \
  X(14, ERROR_OUTOFMEMORY, "the host ran out of memory")                                                 \
  X(21, ERROR_NOT_READY, "the guest endpoint is not accepting connections")                              \
  X(87, ERROR_INVALID_PARAMETER, "an argument was invalid, or the guest sent output on an unknown stream") \
  X(109, ERROR_BROKEN_PIPE, "the link to the guest was closed")                                          \
  X(111, ERROR_BUFFER_OVERFLOW, "the command line is too long for one request")                          \
  X(121, ERROR_SEM_TIMEOUT, "the guest endpoint did not answer the attach in time")                      \
  X(122, ERROR_INSUFFICIENT_BUFFER, "the guest sent a truncated message")                                \
  X(170, ERROR_BUSY, "the guest endpoint is serving another handle")                                     \
  X(232, ERROR_NO_DATA, "the link to the guest is closed for writing")                                   \
  X(234, ERROR_MORE_DATA, "the guest sent more than one read can hold")                                  \
  X(258, WAIT_TIMEOUT, "the guest's command runner did not answer within 1000 ms")                       \
  X(995, ERROR_OPERATION_ABORTED, "the operation was cancelled")                                         \
  X(1168, ERROR_NOT_FOUND, "there was nothing to cancel")

struct Entry {
  std::uint32_t status;
  const char* name;
  const char* sentence;
};

#define QV_STATUS_ENTRY(number, name, sentence) {number, #name, sentence},
constexpr Entry Table[] = {QV_STATUS_TABLE(QV_STATUS_ENTRY)};
#undef QV_STATUS_ENTRY

const Entry* Find(std::uint32_t status) {
  for (const Entry& entry : Table) {
    if (entry.status == status) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

const char* StatusName(std::uint32_t status) {
  const Entry* entry = Find(status);
  return entry != nullptr ? entry->name : "unknown status";
}

const char* StatusSentence(std::uint32_t status) {
  const Entry* entry = Find(status);
  return entry != nullptr ? entry->sentence : "the platform reported an error";
}

std::string StatusLabel(std::uint32_t status) { return std::to_string(status) + " " + StatusName(status); }
