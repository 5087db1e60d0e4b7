// The records an operation answers with (TransferWire.h), composed in one
// place. A record's text never holds a newline or the escape byte: what a
// host sent (a path, a name) stays out of it, the host knows it already.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "TransferWire.h"

namespace qv::runner {

// The escape byte, the record code, the text, the end.
std::string Record(std::string_view text);

// "E WHAT ERRNO TEXT"; TEXT is strerror(error) unless given.
std::string ErrorRecord(std::string_view what, int error, std::string_view text = {});

// How an operation that fails says so: its error record into `answer`,
// where the failure is found (only there are its class and words known),
// and -error returned.
inline int Refuse(std::string& answer, std::string_view what, int error, std::string_view text = {}) {
  answer = ErrorRecord(what, error, text);
  return -error;
}

// A request whose words are not what its operation takes.
inline int Malformed(std::string& answer, std::string_view what) {
  return Refuse(answer, transfer::FailOption, EINVAL, what);
}

}  // namespace qv::runner
