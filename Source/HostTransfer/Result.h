// How a transfer or run ended, inside the host library; the C interface
// copies it into a QvFailure. Also the reading of the guest's "E" records
// and the printing of names that came from anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qv/VMTransfer.h"

namespace qv::host {

struct Result {
  QvOutcome outcome = QV_OK;
  std::uint32_t status = 0;
  int guestErrno = 0;
  int localErrno = 0;
  std::string message;
  bool Ok() const { return outcome == QV_OK; }
};

Result Succeeded();
Result LinkFailed(std::uint32_t status, const std::string& doing);
Result LocalFailed(int error, const std::string& path, const std::string& doing = {});
Result Failed(QvOutcome outcome, std::string message);

// A name printed: control bytes, the escape byte included, as \xNN, and
// quoted, so nothing a guest or a user chose reaches a terminal raw.
std::string Printable(std::string_view name);

// An error record's parts ("E WHAT ERRNO TEXT"); false if it is none.
struct GuestError {
  std::string what;
  int error = 0;
  std::string text;
};
bool ParseErrorRecord(std::string_view record, GuestError& parsed);

// The result of a guest's error record about `subject` (a path, an option).
Result FromGuestError(const GuestError& error, const std::string& subject);

void CopyOut(const Result& result, QvFailure* failure);

}  // namespace qv::host
