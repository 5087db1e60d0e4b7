// The pipe a command writes its output and errors into: its size, named
// once for the runner and for the benchmark that measures such a pipe alone,
// and the one place such a pipe is made.
#pragma once

// Declared only, so that the benchmark that needs just the size needs
// nothing else of the runner.
namespace qv {
class UniqueFd;
}  // namespace qv

namespace qv::runner {

// What a command's output pipe holds: a default pipe (64 KiB) wakes the
// runner, and blocks a fast writer, four times as often. Not more: an
// unprivileged user's pipes share a soft limit (fs.pipe-user-pages-soft),
// past which every new pipe of that user shrinks to one page.
inline constexpr int OutputPipeBytes = 256 * 1024;
// The runner only ever reads (copies out of) such a pipe, never splices it
// on: a get's helper hands it pages of its own (Operations/EscapedOutput.h)
// and writes them again once the pipe no longer holds them.

// A pipe whose ends close on exec: 0, or -errno.
int OpenPipe(UniqueFd& readEnd, UniqueFd& writeEnd);

// A command's output pipe: its read end non-blocking, OutputPipeBytes
// where the limits allow; 0, or -errno.
int OpenOutputPipe(UniqueFd& readEnd, UniqueFd& writeEnd);

}  // namespace qv::runner
