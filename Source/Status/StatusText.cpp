#include "StatusText.h"

#include "StatusTable.h"
#include "protocol/ChannelMessage.h"

namespace {

// The library declares the statuses it produces itself; they must be the
// table's numbers, or a status would print under the wrong name.
#define QV_CHECK_LIBRARY_STATUS(name) \
  static_assert(qv::name == qv::status::name, #name " differs between the library and the status table");
QV_CHECK_LIBRARY_STATUS(ERROR_SUCCESS)
QV_CHECK_LIBRARY_STATUS(ERROR_INVALID_FUNCTION)
QV_CHECK_LIBRARY_STATUS(ERROR_INVALID_DATA)
QV_CHECK_LIBRARY_STATUS(ERROR_OUTOFMEMORY)
QV_CHECK_LIBRARY_STATUS(ERROR_INVALID_PARAMETER)
QV_CHECK_LIBRARY_STATUS(ERROR_BUFFER_OVERFLOW)
QV_CHECK_LIBRARY_STATUS(ERROR_INSUFFICIENT_BUFFER)
QV_CHECK_LIBRARY_STATUS(WAIT_TIMEOUT)
QV_CHECK_LIBRARY_STATUS(ERROR_IO_PENDING)
#undef QV_CHECK_LIBRARY_STATUS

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
