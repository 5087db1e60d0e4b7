// Bounded waits for tests that watch other processes and threads.
#pragma once

#include <chrono>
#include <functional>

// Bounds every wait on a link or a process; generous, since sanitized builds
// on a shared machine are slow.
inline constexpr std::chrono::seconds LinkDeadline{30};

// Polls `condition` until it holds; false if it still fails at the deadline.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = LinkDeadline);
