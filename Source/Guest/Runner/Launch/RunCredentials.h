// Whose credentials a run's program takes: the runner's own, or another
// user's (a root runner serving a peer of another uid starts that peer's
// runs as the peer, so that admitting a uid never hands it root).
//
// The switch is the last step of a started child before it execs, after
// it has joined its group (whose files only root may write): supplementary
// groups, then the gid, then the uid, each for real, effective and saved
// ids, so that nothing can switch back. The child shares its starter's
// memory (vfork, clone with CLONE_VM), so the C library's set*id calls,
// which signal every thread of what they take for their process, are not
// used: raw system calls change the calling task alone, as posix_spawn's
// child does.
//
// The record is plain and fixed in size, so a child reads it without
// allocating and a caller may keep one per link or per request.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace qv::runner {

// Supplementary groups a run takes at most; a peer in more is given these.
inline constexpr std::size_t MaxRunGroups = 64;

struct RunCredentials {
  bool change = false;  // false: the runner's own
  uid_t uid = 0;
  gid_t gid = 0;
  std::size_t groupCount = 0;
  gid_t groups[MaxRunGroups] = {};
};

// The credentials the peer on connected socket fd had when it connected
// (SO_PEERCRED, SO_PEERGROUPS): its uid, gid and supplementary groups.
// 0, or -errno when they cannot be read.
int PeerCredentials(int fd, RunCredentials& credentials);

// Takes them on in the calling task: 0, or -errno of the step that failed
// (the child must then not exec). Nothing to do when !change.
// Async-signal-safe; allocates nothing.
int ApplyRunCredentials(const RunCredentials& credentials);

}  // namespace qv::runner
