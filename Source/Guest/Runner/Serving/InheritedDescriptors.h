// Descriptors the runner's starter left open (a shell's `exec 10<file`, a
// terminal's, a service manager's) are no business of the commands it runs.
// Marking them close-on-exec once, at start, keeps them from every program
// the runner starts, however it starts it (a run's child in its group, a
// shepherd, the spares' factory), and leaves the runner's own use of
// descriptors alone: it needs none of them (it makes its listener and opens
// its devices itself, and --stdio serves on 0 and 1), and a marked one
// still works in the runner.
#pragma once

namespace qv::runner {

// The first descriptor a started program has no claim to: 0-2 are the
// standard ones, which every run gets anew.
inline constexpr int FirstInheritedDescriptor = 3;

// How to mark, newest kernels first: close_range's CLOSE_RANGE_CLOEXEC
// (Linux 5.11), the listing in /proc/self/fd, or every number up to the
// descriptor limit.
enum class CloseOnExecWay { CloseRange, FdListing, UpToLimit };

// Marks every open descriptor from `first` up close-on-exec that way: 0,
// or -errno when that way is not available here (-ENOSYS for an older
// kernel's close_range, -ENOENT without /proc).
int MarkCloseOnExecFrom(int first, CloseOnExecWay way);

// Marks every descriptor from FirstInheritedDescriptor up, by the first
// way that works. Call at start, before anything is started.
void MarkInheritedCloseOnExec();

}  // namespace qv::runner
