// vmcommand's own exit codes. A run otherwise exits with the guest
// command's exit code, so these follow timeout(1) and the shells' habits and
// keep clear of the common small codes.
#pragma once

namespace vmcommand {

inline constexpr int ExitSuccess = 0;
inline constexpr int ExitUsage = 2;
inline constexpr int ExitTimedOut = 124;  // run --timeout elapsed; the kill ended the command
inline constexpr int ExitFailed = 125;    // vmcommand or the library failed; a sentence says why
// run ended by a signal to vmcommand (SIGINT, SIGTERM, SIGHUP), whose kill
// ended the command: 128 + the signal's number, as a shell reports a
// process it ended.
inline constexpr int ExitSignalBase = 128;
inline constexpr int ExitBySignal(int signal) { return ExitSignalBase + signal; }
inline constexpr int ExitOutputClosed = 141;  // standard output's reader left; the kill was sent

}  // namespace vmcommand
