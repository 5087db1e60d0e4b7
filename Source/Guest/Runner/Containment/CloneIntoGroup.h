// Starting a child in a cgroup of its own from the start, with the memory
// of its parent until it execs: clone3 with CLONE_VM, CLONE_VFORK and
// CLONE_INTO_CGROUP. Moving a process into a group afterwards (a write to
// cgroup.procs) takes the kernel's lock on every thread group's cgroups for
// writing, which waits for every fork and exit in flight on the machine;
// starting it there takes that lock only for reading.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace qv::runner {

// Whether this build can start children so (x86-64, no sanitizer runtime,
// which would not know the child's stack); the kernel may still refuse.
bool CanCloneIntoGroup();

// Runs `child(argument)` in a new process in the group open at `groupDir`,
// on `stack`, while the calling thread waits for it to exec or exit, as
// vfork does; `child` must not return. The child's pid, or -errno; its
// pidfd, made with it, in `pidfd`.
pid_t CloneIntoGroup(int groupDir, int& pidfd, void (*child)(void*), void* argument, void* stack,
                     std::size_t stackBytes);

}  // namespace qv::runner
