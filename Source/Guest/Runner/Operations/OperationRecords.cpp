#include "Operations/OperationRecords.h"

#include <cstring>

#include "TransferWire.h"

namespace qv::runner {

std::string Record(std::string_view text) {
  std::string record;
  record.reserve(text.size() + 3);
  record += static_cast<char>(transfer::EscapeByte);
  record += static_cast<char>(transfer::CodeRecord);
  for (char c : text) {
    // Kept to one line of text whatever a caller passed.
    record += (c == '\n' || c == static_cast<char>(transfer::EscapeByte)) ? ' ' : c;
  }
  record += static_cast<char>(transfer::RecordEnd);
  return record;
}

std::string ErrorRecord(std::string_view what, int error, std::string_view text) {
  std::string body(1, transfer::RecordError);
  body += ' ';
  body += what;
  body += ' ';
  body += std::to_string(error);
  body += ' ';
  body += text.empty() ? std::string_view(std::strerror(error)) : text;
  return Record(body);
}

}  // namespace qv::runner
