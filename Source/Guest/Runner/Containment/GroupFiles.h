// Small stateless verbs on a cgroup v2 group's files by path, each 0 or
// -errno, for the runner's own threads (the keeper's are GroupTree.h).
#pragma once

#include <string>

#include "UniqueFd.h"

namespace qv::runner {

// Makes the group at `path` (it may exist already when `existing` is
// true); 0 or -errno.
int MakeGroup(const std::string& path, bool existing = false);
// Opens one of a group's files (close-on-exec added); 0 or -errno.
int OpenGroupFile(const std::string& path, int flags, UniqueFd& file);
// Writes all of `text` to a group's file; 0 or -errno (-EIO when the
// kernel took only part of it).
int WriteGroupFile(const std::string& path, const std::string& text);

// Whether the group's cgroup.controllers names `controller`.
bool HasController(const std::string& group, const char* controller);
// Whether the group holds a process of its own (not only its children's).
bool HasOwnProcesses(const std::string& group);

}  // namespace qv::runner
