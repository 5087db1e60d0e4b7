// The words of an operation's request, read strictly: digits only, no
// sign, space or base prefix, so a word means one thing to every reader.
#pragma once

#include <sys/types.h>

#include <string>

namespace qv::runner {

// An octal mode of permission bits only (one to four digits 0 to 7).
bool ParseMode(const std::string& text, mode_t& mode);

}  // namespace qv::runner
