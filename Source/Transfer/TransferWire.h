// The operations the guest runner serves itself, carried over the command
// channel unchanged: the host asks in run requests and the guest answers in
// output texts of the combined stream and an exit code. Bytes only, no
// platform; the runner and the host's transfer library both include it.
//
// A request is an operation when its program name (argv[0]) starts with the
// byte OperationMarker (0x01, a control byte no program name a user types
// begins with); the host tools refuse to run such a program as a command.
// The rest of argv[0] names the operation:
//
//   open   ID PATH MODE      a file to be written to PATH (MODE in octal)
//   stage  ID                standard input for a later run
//   data   ID BYTES          the next bytes of ID, escaped (EscapeInto)
//   commit ID SIZE SHA256    all of ID written: check, set the mode, rename
//   abort  ID                forget ID, leaving nothing behind
//   get    PATH              the file at PATH, as a stream (below)
//   mkdir  PATH MODE         a directory at PATH (one there already is kept),
//                            then given MODE
//   link   PATH TARGET       a symbolic link to TARGET put in place at PATH
//   list   PATH              the tree under the directory PATH, as records
//                            (below), one per entry, parents first
//   run    OPTION... "" PROGRAM ARGS...
//                            a command with options (RunOption*), which end at
//                            the first empty string
//
// ID is a decimal number the host picks; it lives on the link, under the
// request's unit, until committed or aborted (a kill of the unit and the
// link's end abort it too).
//
// What the guest sends back is a byte stream in which 0x00 and the escape
// byte never appear raw: the escape byte and one code byte stand for
//   '0' a data byte 0x00, '1' a data byte 0x01,
//   'o' / 'e' the data that follows is the command's standard output / error,
//   'm' a record: text up to a '\n' (at most MaxRecordBytes), one of
//       "ok"                       the run's options hold; its output follows
//       "E WHAT ERRNO TEXT"        the operation failed (WHAT: a FailWhat word)
//       "F SIZE MODE"              get: the file's size and mode (octal)
//       "H SHA256"                 get: the hash of every data byte sent
//       "D MODE NAME"              list: a directory ("." first: PATH itself)
//       "R MODE NAME"              list: a regular file
//       "L NAME TARGET"            list: a symbolic link
//       "S KIND NAME"              list: an entry a tree copy skips (KIND: a
//                                  word such as fifo, socket, device)
//   where NAME is relative to PATH, its components joined by '/', and NAME
//   and TARGET have every byte up to 0x20, 0x7f and '%' written as %XX
//   (EncodeTreeName).
// The exit code is 0 for an operation that succeeded, OperationFailedExit
// after an "E" record; a run's is its command's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::transfer {

inline constexpr char OperationMarker = '\x01';

inline constexpr std::string_view OpOpen = "\x01" "open";
inline constexpr std::string_view OpStage = "\x01" "stage";
inline constexpr std::string_view OpData = "\x01" "data";
inline constexpr std::string_view OpCommit = "\x01" "commit";
inline constexpr std::string_view OpAbort = "\x01" "abort";
inline constexpr std::string_view OpGet = "\x01" "get";
inline constexpr std::string_view OpRun = "\x01" "run";
inline constexpr std::string_view OpMkdir = "\x01" "mkdir";
inline constexpr std::string_view OpLink = "\x01" "link";
inline constexpr std::string_view OpList = "\x01" "list";

// Run options, each one string "KEY=VALUE" (binary alone).
inline constexpr std::string_view RunOptionEnv = "env=";      // NAME=VALUE, repeatable
inline constexpr std::string_view RunOptionCwd = "cwd=";      // a directory
inline constexpr std::string_view RunOptionUser = "user=";    // a name or a number
inline constexpr std::string_view RunOptionStdin = "stdin=";  // a committed stage's ID
inline constexpr std::string_view RunOptionBinary = "binary"; // the two streams apart, escaped

// The stream's escape byte and its codes.
inline constexpr std::uint8_t EscapeByte = 0x01;
inline constexpr std::uint8_t CodeNul = '0';
inline constexpr std::uint8_t CodeEscape = '1';
inline constexpr std::uint8_t CodeStdout = 'o';
inline constexpr std::uint8_t CodeStderr = 'e';
inline constexpr std::uint8_t CodeRecord = 'm';
inline constexpr std::uint8_t RecordEnd = '\n';

inline constexpr std::size_t MaxRecordBytes = 4096;

inline constexpr std::string_view RecordOk = "ok";
inline constexpr char RecordError = 'E';
inline constexpr char RecordFile = 'F';
inline constexpr char RecordHash = 'H';
inline constexpr char RecordDirectory = 'D';
inline constexpr char RecordRegular = 'R';
inline constexpr char RecordLink = 'L';
inline constexpr char RecordSkipped = 'S';
inline constexpr std::string_view TreeRootName = ".";

// What an "E" record's failure was about; the host's exit code follows it.
inline constexpr std::string_view FailOption = "option";      // malformed request or option
inline constexpr std::string_view FailCwd = "cwd";            // the working directory
inline constexpr std::string_view FailUser = "user";          // unknown user, or not root to switch
inline constexpr std::string_view FailPath = "path";          // the remote file or its directory
inline constexpr std::string_view FailIntegrity = "integrity";// size or hash differ
inline constexpr std::string_view FailLimit = "limit";        // past a bound of the runner

inline constexpr std::uint32_t OperationFailedExit = 1;

// Bounds the runner keeps per link.
inline constexpr std::size_t MaxOpenTransfers = 16;
inline constexpr std::uint64_t MaxStageBytes = std::uint64_t{64} * 1024 * 1024;

// A SHA-256 in the records: 64 lower-case hex digits.
inline constexpr std::size_t HashHexDigits = 64;

}  // namespace qv::transfer
