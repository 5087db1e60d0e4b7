// Calls a function with the standard calling convention and measures what
// the call did to the stack. A callee that removes exactly its arguments
// leaves the stack pointer where it was before they were pushed: delta 0.
// A cdecl callee leaves -4 per argument word, a wrong argument size in the
// callee's `ret n` leaves the difference, so a wrong export is caught even
// when the program would happen to survive it.
#pragma once

#include <cstdint>

struct StdcallResult {
  std::uint32_t value;       // EAX after the call
  std::int32_t stackDelta;   // stack pointer after the call minus before the pushes
};

// Pushes arguments[count-1] .. arguments[0] (so arguments[0] ends up first),
// calls function and restores the stack pointer whatever the callee did.
StdcallResult CallStdcall(const void* function, const std::uint32_t* arguments, std::uint32_t count);
