#include "Containment/GroupChanges.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

namespace qv::runner {
namespace {

constexpr unsigned WatchedEvents = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::size_t ReadChunkBytes = 4096;
// A read that left this much room took every event there was: the next
// one, had there been one, would have fitted.
constexpr std::size_t LargestEventBytes = sizeof(inotify_event) + NAME_MAX + 1;

bool EndsWith(const char* name, const char* suffix) {
  const std::size_t length = std::strlen(name);
  const std::size_t tail = std::strlen(suffix);
  return length >= tail && std::strcmp(name + length - tail, suffix) == 0;
}

// A write nobody but the kernel or the runner makes, or one whose effect
// the populated check sees.
bool ExpectedWrite(const char* name) {
  return std::strcmp(name, "cgroup.kill") == 0 || std::strcmp(name, "cgroup.procs") == 0 ||
         std::strcmp(name, "cgroup.threads") == 0 || EndsWith(name, ".events") || EndsWith(name, ".events.local");
}

}  // namespace

int GroupChanges::Open() {
  fd_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  return fd_.Valid() ? 0 : -errno;
}

int GroupChanges::Watch(const std::string& path) {
  if (!fd_.Valid()) {
    return -1;
  }
  const int watch = ::inotify_add_watch(fd_.Get(), path.c_str(), WatchedEvents);
  if (watch >= 0) {
    touched_[watch] = false;
  }
  return watch;
}

void GroupChanges::Forget(int watch) {
  if (watch < 0) {
    return;
  }
  if (touched_.erase(watch) != 0) {
    ::inotify_rm_watch(fd_.Get(), watch);
  }
}

int GroupChanges::Collect() {
  if (!fd_.Valid()) {
    return -EBADF;
  }
  alignas(inotify_event) char chunk[ReadChunkBytes];
  for (;;) {
    const ssize_t got = ::read(fd_.Get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      if (errno == EAGAIN) {
        return 0;  // nothing since the last look
      }
      const int error = -errno;
      TrustNone();
      return error;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(chunk + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      OnEvent(event->wd, event->mask, event->len != 0 ? event->name : "");
    }
    if (sizeof chunk - static_cast<std::size_t>(got) >= LargestEventBytes) {
      return 0;  // all there was: no second read to learn so
    }
  }
}

void GroupChanges::TrustNone() {
  for (auto& entry : touched_) {
    entry.second = true;
  }
}

void GroupChanges::OnEvent(int watch, unsigned mask, const char* name) {
  if ((mask & IN_Q_OVERFLOW) != 0) {
    TrustNone();  // lost track
    return;
  }
  // Most events are the kernel's own (every run's start and end change
  // its cgroup.events): told apart by name before any lookup.
  if ((mask & ~(IN_MODIFY | IN_ISDIR)) == 0 && ExpectedWrite(name)) {
    return;
  }
  auto found = touched_.find(watch);
  if (found != touched_.end()) {  // else a group already forgotten
    found->second = true;
  }
}

bool GroupChanges::Touched(int watch) const {
  const auto found = touched_.find(watch);
  return found == touched_.end() || found->second;
}

}  // namespace qv::runner
