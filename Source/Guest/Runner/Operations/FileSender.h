// The get's helper (send-file, OperationHelpers.h): the file's record, its
// bytes escaped, their hash, on standard output. Three threads share the
// work, so that a file streams at the rate of the slowest step rather
// than of all of them in a row: this one only reads the file, the
// pipeline's hash thread hashes what was read, and its consumer escapes
// and sends it (EscapedOutput.h).
#pragma once

namespace qv::runner {

// Sends the file at path and exits: 0 once its hash is out,
// OperationFailedExit after an error record, 1 when the reader went.
[[noreturn]] void SendFile(const char* path);

}  // namespace qv::runner
