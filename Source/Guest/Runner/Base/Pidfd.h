// A child named by a pidfd rather than by its number: the descriptor keeps
// naming it after a number could have been reused, so a wait or a signal
// through it never reaches a stranger. Both are plain system calls, fit for
// a child of a threaded process.
#pragma once

#include <sys/types.h>

namespace qv::runner {

// A pidfd for `pid` (close-on-exec): the descriptor, or -errno (ENOSYS
// before Linux 5.3).
int OpenPidfd(pid_t pid);

// Waits until the calling thread's child named by `pidfd` has ended, and
// reaps it: 0, or -errno (ECHILD: another wait took it, or it is another
// thread's child).
int ReapByPidfd(int pidfd);

}  // namespace qv::runner
