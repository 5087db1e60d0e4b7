// An eventfd as a wake-up between threads: one side adds to its counter, the
// other, woken by epoll, takes the whole counter.
#pragma once

#include "UniqueFd.h"

namespace qv::runner {

// Opens a non-blocking eventfd: 0, or -errno.
int OpenEventFd(UniqueFd& fd);
// Adds one to an eventfd's counter / takes its whole counter.
void SignalEventFd(int fd);
void DrainEventFd(int fd);

}  // namespace qv::runner
