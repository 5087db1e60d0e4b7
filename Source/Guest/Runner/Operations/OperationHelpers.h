// The runner's own programs for the operations that stream (TransferWire.h):
// started as a run's program, by exec of the runner's binary, so that they
// are contained, killed and bounded exactly like a run, and write their
// answer stream to the run's output pipe.
//   send-file PATH          a get: the file's record, its bytes escaped,
//                           its hash
//   split-output PROGRAM... a binary run: starts the program with its
//                           standard output and error on pipes of their
//                           own and escapes both, each marked, as they come
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::runner {

// The runner's binary as a running runner (or a child of one) names it.
inline constexpr const char* OwnBinaryPath = "/proc/self/exe";
inline constexpr const char* SendFileArgument = "--qv-send-file";
inline constexpr const char* SplitOutputArgument = "--qv-split-output";

// Becomes the helper argv asks for, and exits; returns when it asks for none.
void ServeOperationHelperIfAsked(int argc, char** argv);

// Every byte of `count` written to fd, through EINTR: 0, or -errno.
int WriteAll(int fd, const void* data, std::size_t count);
// Writes `text` whole to standard output, as a helper answers: 0, or
// -errno (EPIPE: the reader went).
int WriteText(const std::string& text);

// A helper's end when its operation fails: the error record, then
// OperationFailedExit. Should the record not go out, nobody is left to
// tell: the exit status alone says it failed.
[[noreturn]] void ExitRefusing(std::string_view what, int error, std::string_view text = {});

// A helper's command line, to start as a run.
std::vector<std::string> SendFileCommand(const std::string& path);
std::vector<std::string> SplitOutputCommand(const std::vector<std::string>& program);

}  // namespace qv::runner
