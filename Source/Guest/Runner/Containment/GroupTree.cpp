#include "Containment/GroupTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

namespace qv::runner {
namespace {

constexpr int PollStepMilliseconds = 2;
constexpr std::size_t DirectoryChunkBytes = 2048;

// `group` + "/" + `leaf` into `out`; false when it does not fit.
bool JoinPath(char (&out)[PATH_MAX], const char* group, const char* leaf) {
  const std::size_t head = std::strlen(group);
  const std::size_t tail = std::strlen(leaf);
  if (head + 1 + tail >= sizeof out) {
    return false;
  }
  std::memcpy(out, group, head);
  out[head] = '/';
  std::memcpy(out + head + 1, leaf, tail + 1);
  return true;
}

// Whether `text` has `field` followed by '1' ("populated 1").
bool FieldSet(const char* text, const char* field) {
  const char* at = std::strstr(text, field);
  return at != nullptr && at[std::strlen(field)] == '1';
}

// The record layout getdents64 fills (the C library declares none).
struct DirectoryRecord {
  ino64_t inode;
  off64_t next;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Removes the groups below `path` (a buffer of `length` characters, grown
// and restored in place) deepest first, then `path` itself.
int RemoveBelow(char (&path)[PATH_MAX], std::size_t length, int depth) {
  const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(DirectoryRecord) char chunk[DirectoryChunkBytes];
    long got;
    while ((got = ::syscall(SYS_getdents64, dir, chunk, sizeof chunk)) > 0) {
      for (long at = 0; at < got;) {
        const auto* record = reinterpret_cast<const DirectoryRecord*>(chunk + at);
        at += record->length;
        const char* name = record->name;
        if (record->type != DT_DIR || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
          continue;
        }
        const std::size_t added = std::strlen(name);
        if (depth >= MaxRemovedDepth || length + 1 + added >= sizeof path) {
          continue;
        }
        path[length] = '/';
        std::memcpy(path + length + 1, name, added + 1);
        RemoveBelow(path, length + 1 + added, depth + 1);
        path[length] = '\0';
      }
    }
    ::close(dir);
  }
  return (::rmdir(path) == 0 || errno == ENOENT) ? 0 : -errno;
}

}  // namespace

int ReadGroupState(int events, GroupState& state) {
  // "populated 0|1\nfrozen 0|1\n"
  char text[128];
  ssize_t got;
  do {
    got = ::pread(events, text, sizeof text - 1, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return -errno;
  }
  if (got == 0) {
    return -ENODATA;
  }
  text[got] = '\0';
  state.populated = FieldSet(text, "populated ");
  state.frozen = FieldSet(text, "frozen ");
  return 0;
}

int GroupIdle(int events) {
  GroupState state;
  const int result = ReadGroupState(events, state);
  if (result != 0) {
    return result;
  }
  return state.populated ? -EBUSY : state.frozen ? -EAGAIN : 0;
}

int KillGroupAt(const char* group) {
  char path[PATH_MAX];
  if (!JoinPath(path, group, "cgroup.kill")) {
    return -ENAMETOOLONG;
  }
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return -errno;
  }
  ssize_t wrote;
  do {
    wrote = ::write(fd, "1", 1);
  } while (wrote < 0 && errno == EINTR);
  const int result = wrote < 0 ? -errno : 0;
  ::close(fd);
  return result;
}

int AwaitGroupEmptyAt(const char* group, int milliseconds) {
  char path[PATH_MAX];
  if (!JoinPath(path, group, "cgroup.events")) {
    return -ENAMETOOLONG;
  }
  const timespec step{0, static_cast<long>(PollStepMilliseconds) * 1000 * 1000};
  for (int waited = 0;; waited += PollStepMilliseconds) {
    const int events = ::open(path, O_RDONLY | O_CLOEXEC);
    if (events < 0) {
      return 0;  // gone
    }
    GroupState state;
    const int read = ReadGroupState(events, state);
    ::close(events);
    if (read != 0 || !state.populated) {
      return 0;  // empty, or going
    }
    if (waited >= milliseconds) {
      return -ETIMEDOUT;
    }
    ::nanosleep(&step, nullptr);
  }
}

int RemoveGroupTree(const char* group) {
  char path[PATH_MAX];
  const std::size_t length = std::strlen(group);
  if (length >= sizeof path) {
    return -ENAMETOOLONG;
  }
  std::memcpy(path, group, length + 1);
  return RemoveBelow(path, length, 0);
}

}  // namespace qv::runner
