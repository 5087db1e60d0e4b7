// Where vmcommand keeps a private runner's socket:
// <temp>/qv-vmcommand-<pid>-<6 letters>, mode 0700, where <temp> is TMPDIR or
// /tmp. The name carries the owner's pid so that a later invocation can tell
// a directory left by a vmcommand that was killed outright (SIGKILL, no
// chance to clean up) from one still in use, and remove it.
#pragma once

#include <sys/types.h>

#include <string>

namespace vmcommand {

std::string TemporaryBase();

// Whether `name` (an entry of the temporary directory) is a private
// directory's name; sets its owner's pid.
bool ParsePrivateDirName(const std::string& name, pid_t& owner);

// Creates a fresh private directory in the temporary directory. Refuses a
// temporary directory in which another user could move it away and put their
// own in its place. False with the reason in error.
bool MakePrivateDir(std::string& dir, std::string& error);

// Removes the private directories, with their sockets, of this user's
// vmcommands that are gone. Leaves everything else: other users'
// directories, symbolic links, entries of other names and directories whose
// owner still runs.
void RemoveLeftoverDirs();

}  // namespace vmcommand
