// The pipe a command writes its output and errors into: its size, named
// once for the runner and for the benchmark that measures such a pipe alone.
#pragma once

namespace qv::runner {

// What a command's output pipe holds: a default pipe (64 KiB) wakes the
// runner, and blocks a fast writer, four times as often. Not more: an
// unprivileged user's pipes share a soft limit (fs.pipe-user-pages-soft),
// past which every new pipe of that user shrinks to one page.
inline constexpr int OutputPipeBytes = 256 * 1024;

}  // namespace qv::runner
