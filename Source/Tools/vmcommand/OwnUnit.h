// The unit an invocation takes when none is given. A kill ends every command
// of its unit on the guest, whoever started them, so two vmcommand sessions
// must never share one by accident.
#pragma once

#include <cstdint>

namespace vmcommand {

// Never 0, and never below 2^22, so it stays clear of the small numbers
// people pick with --unit. The low 22 bits are this process's pid (Linux
// pids fit there), which no live invocation on this machine shares; the high
// 10 bits are random (never all zero), which sets apart invocations with the
// same pid in other pid namespaces or on other hosts of the same guest.
std::uint32_t OwnUnit();

}  // namespace vmcommand
