// An eventfd as a wake-up between threads: one side adds to its counter, the
// other, woken by epoll, takes the whole counter.
#pragma once

#include "UniqueFd.h"

namespace qv::runner {

// Opens a non-blocking eventfd into fd: 0, or -errno.
int OpenEventFd(UniqueFd& fd);
// Adds one to an eventfd's counter / takes its whole counter. Neither can
// fail on a good eventfd (a full counter wakes its reader all the same, an
// empty one was a wake-up already taken); any other failure is a
// diagnostics line.
void SignalEventFd(int fd);
void DrainEventFd(int fd);

}  // namespace qv::runner
