// The one table of status numbers: each Win32 system error number that any
// part of this project produces, passes on or prints, with its Win32 name and
// a sentence for the user. Header only and free of the platform, so that the
// library's constants, the stand-in, the guest runner, the command line, the
// tests and the benchmarks all take their numbers from here.
//
// X(number, name, sentence)
#pragma once

#include <cstdint>

#define QV_STATUS_TABLE(X)                                                                                \
  X(0, ERROR_SUCCESS, "the operation succeeded")                                                          \
  X(1, ERROR_INVALID_FUNCTION, "the guest sent a message of a kind it may not send here")                 \
  X(2, ERROR_FILE_NOT_FOUND, "the hypervisor device or the guest endpoint does not exist")                \
  X(5, ERROR_ACCESS_DENIED, "access to the hypervisor device or the guest endpoint was denied")           \
  X(6, ERROR_INVALID_HANDLE, "the channel handle is not valid")                                           \
  X(8, ERROR_NOT_ENOUGH_MEMORY, "the host ran out of resources")                                          \
  X(13, ERROR_INVALID_DATA, "the guest sent a malformed message")                                         \
  X(14, ERROR_OUTOFMEMORY, "the host ran out of memory")                                                  \
  X(21, ERROR_NOT_READY, "the guest endpoint is not accepting connections")                               \
  X(87, ERROR_INVALID_PARAMETER, "an argument was invalid, or the guest sent output on an unknown stream") \
  X(109, ERROR_BROKEN_PIPE, "the link to the guest was closed")                                           \
  X(111, ERROR_BUFFER_OVERFLOW, "the command line is too long for one request")                           \
  X(121, ERROR_SEM_TIMEOUT, "the guest endpoint did not answer the attach in time")                       \
  X(122, ERROR_INSUFFICIENT_BUFFER, "the guest sent a truncated message")                                 \
  X(170, ERROR_BUSY, "the guest endpoint is serving another handle")                                      \
  X(232, ERROR_NO_DATA, "the link to the guest is closed for writing")                                    \
  X(234, ERROR_MORE_DATA, "the guest sent more than one read can hold")                                   \
  X(258, WAIT_TIMEOUT, "the guest's command runner did not answer within 1000 ms")                        \
  X(995, ERROR_OPERATION_ABORTED, "the operation was cancelled")                                          \
  X(996, ERROR_IO_INCOMPLETE, "the operation has not completed yet")                                      \
  X(997, ERROR_IO_PENDING, "the operation is still in progress")                                          \
  X(1168, ERROR_NOT_FOUND, "there was nothing to cancel")

// The numbers by name, for code that must not see the platform's macros of
// the same names (qv::status::ERROR_BUSY).
namespace qv::status {
#define QV_STATUS_CONSTANT(number, name, sentence) inline constexpr std::uint32_t name = number;
QV_STATUS_TABLE(QV_STATUS_CONSTANT)
#undef QV_STATUS_CONSTANT
}  // namespace qv::status
