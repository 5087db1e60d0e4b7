"""The library's failures as exceptions: a status number, its Win32 name and sentence."""

from ._status import STATUS


class QvError(OSError):
    """A non-zero status from the library: its number, Win32 name and sentence."""

    def __init__(self, status, operation=""):
        self.status = status
        self.name, self.sentence = STATUS.get(status, ("status %d" % status, "an unknown status"))
        self.operation = operation
        where = operation + ": " if operation else ""
        super().__init__(status, "%s%s (%d): %s" % (where, self.name, status, self.sentence))

    def __str__(self):
        return self.args[1]


def check(status, operation):
    if status != 0:
        raise QvError(status, operation)
