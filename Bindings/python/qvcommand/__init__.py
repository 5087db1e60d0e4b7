"""Run commands in a guest virtual machine through QV-VMCommand-Native.

    with qvcommand.Channel(target=1) as channel:
        channel.ping()
        code = channel.run(["uname", "-a"], on_output=print)
"""

import codecs
import ctypes
import queue
import threading

from ._library import Library, OutputCallback, default_library
from ._status import STATUS

__all__ = ["Channel", "Library", "QvError", "RunIterator", "STATUS"]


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


def _check(status, operation):
    if status != 0:
        raise QvError(status, operation)


class Channel:
    """One attached handle to a guest's command service; closed on exit."""

    def __init__(self, target=1, unit=1, library=None):
        self.unit = unit
        self.timed_out = False
        self._library = library or default_library()
        handle, error = self._library.attach(target, unit)
        if not handle:
            raise QvError(error, "attach to target %d" % target)
        self._handle = handle

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        self.close()

    @property
    def closed(self):
        return self._handle is None

    def close(self):
        handle, self._handle = getattr(self, "_handle", None), None
        if handle:
            self._library.close_handle(handle)

    def _live(self):
        if self._handle is None:
            raise ValueError("the channel is closed")
        return self._handle

    def ping(self):
        """Returns when the guest's command runner answered; raises QvError if not."""
        _check(self._library.ping(self._live(), self.unit), "ping")

    def kill(self, unit=None):
        """Sends the kill for unit (the channel's by default): ends its commands."""
        _check(self._library.kill(self._live(), self.unit if unit is None else unit), "kill")

    def run(self, argv, on_output=None, timeout=None):
        """Runs argv in the guest and returns its exit code.

        on_output receives each piece of output as text as it arrives. After
        timeout seconds a second thread sends the kill, as vmcommand does;
        the run then ends with the killed command's exit code and
        self.timed_out is set.
        """
        handle = self._live()
        args = [a.encode() if isinstance(a, str) else bytes(a) for a in argv]
        if not args:
            raise ValueError("run needs a program")
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        failure = []

        def deliver(text):
            if failure or on_output is None:
                return
            try:
                piece = decoder.decode(text)
                if piece:
                    on_output(piece)
            except BaseException as error:  # raised again once the run ends
                failure.append(error)
                self._library.kill(handle, self.unit)

        callback = OutputCallback(deliver)
        exit_code = ctypes.c_uint32(0)
        self.timed_out = False
        timer = None
        if timeout is not None:
            def expire():
                self.timed_out = True
                self._library.kill(handle, self.unit)
            timer = threading.Timer(timeout, expire)
            timer.daemon = True
            timer.start()
        try:
            status = self._library.run(handle, self.unit, args, callback, exit_code)
        finally:
            if timer is not None:
                timer.cancel()
                timer.join()
        if failure:
            raise failure[0]
        _check(status, "run")
        rest = decoder.decode(b"", final=True)
        if rest and on_output is not None:
            on_output(rest)
        return exit_code.value

    def run_iter(self, argv, timeout=None):
        """Runs argv on a worker thread; iterate for its output chunks.

        The returned iterator's exit_code is set once it is exhausted.
        """
        return RunIterator(self, argv, timeout)


class RunIterator:
    """Output chunks of one run, from a worker thread through a queue."""

    _END = object()

    def __init__(self, channel, argv, timeout):
        self.exit_code = None
        self._chunks = queue.Queue()
        self._error = None
        self._thread = threading.Thread(target=self._work, args=(channel, list(argv), timeout),
                                        daemon=True)
        self._thread.start()

    def _work(self, channel, argv, timeout):
        try:
            self.exit_code = channel.run(argv, on_output=self._chunks.put, timeout=timeout)
        except BaseException as error:
            self._error = error
        finally:
            self._chunks.put(self._END)

    def __iter__(self):
        return self

    def __next__(self):
        chunk = self._chunks.get()
        if chunk is self._END:
            self._chunks.put(self._END)  # later calls end too
            self._thread.join()
            if self._error is not None:
                error, self._error = self._error, None
                raise error
            raise StopIteration
        return chunk
