#include "Result.h"

#include <cstdio>
#include <cstring>

#include "StatusText.h"
#include "TransferWire.h"

namespace qv::host {

Result Succeeded() { return Result{}; }

Result Failed(QvOutcome outcome, std::string message) {
  Result result;
  result.outcome = outcome;
  result.message = std::move(message);
  return result;
}

Result LinkFailed(std::uint32_t status, const std::string& doing) {
  Result result = Failed(QV_FAILED_LINK, doing + ": " + StatusSentence(status) + " (" + StatusLabel(status) + ")");
  result.status = status;
  return result;
}

Result LocalFailed(int error, const std::string& path, const std::string& doing) {
  Result result = Failed(QV_FAILED_LOCAL, (doing.empty() ? "local " : doing + " local ") + Printable(path) + ": " +
                                              std::strerror(error));
  result.localErrno = error;
  return result;
}

std::string Printable(std::string_view name) {
  std::string text = "'";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    } else if (c == '\\' || c == '\'') {
      text += '\\';
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(c);
    }
  }
  return text + "'";
}

bool ParseErrorRecord(std::string_view record, GuestError& parsed) {
  if (record.size() < 2 || record[0] != transfer::RecordError || record[1] != ' ') {
    return false;
  }
  record.remove_prefix(2);
  const std::size_t space = record.find(' ');
  if (space == std::string_view::npos || space == 0) {
    return false;
  }
  parsed.what = std::string(record.substr(0, space));
  record.remove_prefix(space + 1);
  const std::size_t next = record.find(' ');
  const std::string_view number = record.substr(0, next);
  if (number.empty() || number.size() > 6) {
    return false;
  }
  int value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  parsed.error = value;
  parsed.text = next == std::string_view::npos ? std::string() : std::string(record.substr(next + 1));
  return true;
}

Result FromGuestError(const GuestError& error, const std::string& subject) {
  QvOutcome outcome = QV_FAILED_PROTOCOL;
  if (error.what == transfer::FailPath) {
    outcome = QV_FAILED_REMOTE;
  } else if (error.what == transfer::FailOption || error.what == transfer::FailCwd ||
             error.what == transfer::FailUser) {
    outcome = QV_FAILED_OPTION;
  } else if (error.what == transfer::FailIntegrity) {
    outcome = QV_FAILED_INTEGRITY;
  } else if (error.what == transfer::FailLimit) {
    outcome = QV_FAILED_LIMIT;
  }
  // The guest's text is printed escaped, as anything from it is.
  std::string text = Printable(error.text);
  text = text.substr(1, text.size() - 2);
  Result result = Failed(outcome, subject + ": " + text);
  result.guestErrno = error.error;
  return result;
}

void CopyOut(const Result& result, QvFailure* failure) {
  if (failure == nullptr) {
    return;
  }
  std::memset(failure, 0, sizeof *failure);
  failure->outcome = result.outcome;
  failure->status = result.status;
  failure->guestErrno = result.guestErrno;
  failure->localErrno = result.localErrno;
  std::snprintf(failure->message, sizeof failure->message, "%s", result.message.c_str());
}

}  // namespace qv::host
