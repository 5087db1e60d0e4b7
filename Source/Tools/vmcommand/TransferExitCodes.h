// The exit codes of put, get and a run whose options the guest refused.
// put and get have no command's code to pass on, so theirs are small; a
// refused run's keeps clear of the command's own, beside 124 and 125.
#pragma once

namespace vmcommand {

inline constexpr int ExitRemoteFile = 3;   // the guest's file or directory: missing, denied, no space, a directory
inline constexpr int ExitLocalFile = 4;    // the local file: unreadable, unwritable, a directory
inline constexpr int ExitIntegrity = 5;    // what arrived differs from what was sent, or the guest broke the rules
inline constexpr int ExitGuestLimit = 6;   // past a bound of the guest runner (open transfers, standard input size)
inline constexpr int ExitRunRefused = 122;  // run: an option was refused (no such directory or user, not root); nothing ran

}  // namespace vmcommand
