"""The unit a channel takes when none is given.

A kill ends every command of its unit on the guest, whoever started them, so
two programs, or two channels of one program, must never share a unit by
accident. vmcommand's rule is kept, so that the two never meet either: the
low 22 bits are this process's pid (Linux pids fit there), which no other
live process on this machine has; the high 10 bits, never all zero (so a unit
stays clear of the small numbers people pick by hand), set apart the
channels of this process: they count on from a random start, skipping the
values of open channels, which also keeps apart processes with the same pid
in other pid namespaces or on other hosts of the same guest.
"""

import os
import secrets
import threading

PID_BITS = 22
PID_MASK = (1 << PID_BITS) - 1
HIGH_VALUES = 1 << (32 - PID_BITS)


class OwnUnits:
    """Hands out this process's own units and takes them back when a channel closes."""

    def __init__(self):
        self._lock = threading.Lock()
        self._held = set()
        self._next_high = 1 + secrets.randbelow(HIGH_VALUES - 1)

    def take(self):
        pid = os.getpid() & PID_MASK
        with self._lock:
            for _ in range(HIGH_VALUES - 1):
                high = self._next_high
                self._next_high = high % (HIGH_VALUES - 1) + 1
                unit = (high << PID_BITS) | pid
                if unit not in self._held:
                    self._held.add(unit)
                    return unit
        raise RuntimeError("every one of this process's %d own units is held by an open channel; "
                           "pass unit= to choose one" % (HIGH_VALUES - 1))

    def give_back(self, unit):
        with self._lock:
            self._held.discard(unit)


own_units = OwnUnits()
