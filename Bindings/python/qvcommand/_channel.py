"""A Channel: one attached handle to a guest's command service.

The library leaves one reading operation (ping, run) at a time on a handle
to its caller, since each waits for the guest's answer on the handle's one
stream; a second one at once would take the first one's answer. A Channel is
that caller: its reading operations hold one lock, so threads that share a
channel take turns. A kill reads nothing, so it goes through at once, also
while another thread's run waits.
"""

import codecs
import ctypes
import queue
import threading

from . import _transfer
from ._errors import QvError, check
from ._library import OutputCallback, default_library
from ._units import own_units
from ._watch import RunWatch

LARGEST_UNIT = 0xFFFFFFFF


def _arguments(argv):
    args = [a.encode() if isinstance(a, str) else bytes(a) for a in argv]
    if not args:
        raise ValueError("run needs a program")
    return args


class Channel:
    """One attached handle to a guest's command service; closed on exit.

    unit names the channel's commands on the guest: a kill ends every
    command of its unit, whoever started it. By default each channel takes a
    unit of its own, so that its timeouts and kills never end another
    program's or another channel's commands; pass unit= to share one on
    purpose. unit holds the channel's unit.

    A channel may be shared by threads: its reading operations (ping, run,
    run_iter) take turns, each waiting for the one before to end, while kill
    goes through at once.
    """

    def __init__(self, target=1, unit=None, library=None):
        self._handle = None
        self._own_unit = None
        self._reading = threading.Lock()
        self._reader = None  # the thread whose reading operation holds the channel
        self._last = threading.local()
        self._library = library or default_library()
        if unit is None:
            unit = self._own_unit = own_units.take()
        elif not 0 <= unit <= LARGEST_UNIT:
            raise ValueError("a unit is a number from 0 to %d, not %d" % (LARGEST_UNIT, unit))
        self.unit = unit
        handle, error = self._library.attach(target, unit)
        if not handle:
            self._give_back_unit()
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

    @property
    def timed_out(self):
        """Whether this thread's last run on the channel was ended by its timeout's kill."""
        return getattr(self._last, "timed_out", False)

    def close(self):
        """Closes the handle. A reading operation of another thread is ended
        first (the kill for the channel's unit), and waited for."""
        if getattr(self, "_handle", None) is None:
            self._give_back_unit()
            return
        self._refuse_nesting("close")
        if not self._reading.acquire(blocking=False):
            self._library.kill(self._handle, self.unit)
            self._reading.acquire()
        try:
            handle, self._handle = self._handle, None
            if handle:
                self._library.close_handle(handle)
        finally:
            self._reading.release()
        self._give_back_unit()

    def _give_back_unit(self):
        unit, self._own_unit = getattr(self, "_own_unit", None), None
        if unit is not None:
            own_units.give_back(unit)

    def _live(self):
        if self._handle is None:
            raise ValueError("the channel is closed")
        return self._handle

    def _refuse_nesting(self, operation):
        if self._reader == threading.get_ident():
            raise RuntimeError("%s on a channel from inside its own run (an on_output callback) "
                               "would wait for itself" % operation)

    def _begin_reading(self, operation, reader):
        """Waits for the channel's turn; returns its handle. reader: the
        thread whose callbacks run inside the operation, if any."""
        self._refuse_nesting(operation)
        self._reading.acquire()
        try:
            handle = self._live()
        except BaseException:
            self._reading.release()
            raise
        self._reader = reader
        return handle

    def _end_reading(self):
        self._reader = None
        self._reading.release()

    def ping(self):
        """Returns when the guest's command runner answered; raises QvError if not."""
        handle = self._begin_reading("ping", threading.get_ident())
        try:
            check(self._library.ping(handle, self.unit), "ping")
        finally:
            self._end_reading()

    def kill(self, unit=None):
        """Sends the kill for unit (the channel's by default): ends its commands.

        It does not wait for a turn: it reaches a run that another thread has
        going on this channel."""
        check(self._library.kill(self._live(), self.unit if unit is None else unit), "kill")

    def run(self, argv, on_output=None, timeout=None, **options):
        """Runs argv in the guest and returns its exit code.

        on_output receives each piece of output as text as it arrives. After
        timeout seconds a second thread sends the kill, as vmcommand does;
        the run then ends with the killed command's exit code and
        self.timed_out is set (for the calling thread) if that kill ended it.
        A run waits for the channel's turn (see Channel).

        Options, applied by the guest runner (a refused one raises
        TransferError and nothing runs): env (a mapping, or NAME=VALUE
        strings), cwd, user (a name or uid), stdin (bytes, handed over whole
        before the command starts); text=False gives on_output the command's
        standard output and on_stderr its standard error, as bytes, byte for
        byte, as subprocess does.
        """
        if options:
            return _transfer.run(self, argv, on_output, timeout, **options)
        args = _arguments(argv)
        self._last.timed_out = False
        handle = self._begin_reading("run", threading.get_ident())
        try:
            exit_code, timed_out = self._run(handle, args, on_output, timeout)
        finally:
            self._end_reading()
        self._last.timed_out = timed_out
        return exit_code

    def _run(self, handle, args, on_output, timeout):
        """One run on the channel's turn: returns (exit code, timed out)."""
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
        watch = RunWatch(lambda: self._library.kill(handle, self.unit), timeout)
        try:
            status = self._library.run(handle, self.unit, args, callback, exit_code)
        finally:
            watch.finish()
        if failure:
            raise failure[0]
        check(status, "run")
        rest = decoder.decode(b"", final=True)
        if rest and on_output is not None:
            on_output(rest)
        return exit_code.value, watch.timed_out(exit_code.value)

    def run_iter(self, argv, timeout=None, **options):
        """Runs argv on a worker thread; iterate for its output chunks.

        It waits for the channel's turn, as run does, and holds it until the
        run ends. The returned iterator's exit_code and timed_out are set
        once it is exhausted. It takes run's options; with text=False the
        chunks are bytes of standard output, and standard error collects in
        the iterator's stderr.
        """
        args = _arguments(argv)
        handle = self._begin_reading("run_iter", None)
        try:
            return RunIterator(self, handle, args, timeout, options)
        except BaseException:
            self._end_reading()
            raise


    def run_capture(self, argv, timeout=None, env=None, cwd=None, user=None, stdin=None):
        """Runs argv and returns Completed(exit_code, stdout, stderr), both bytes."""
        return _transfer.run_capture(self, argv, timeout, env, cwd, user, stdin)

    def put(self, local, remote, mode=None, on_progress=None):
        """Copies the local file to remote in the guest, where it appears only complete.

        mode: its permission bits (default: the local file's). on_progress(done,
        total) is told as it goes (total None when not known); returning False
        stops it. Raises TransferError naming the path and the reason.
        """
        _transfer.put(self, local, remote, mode, on_progress)

    def get(self, remote, local, on_progress=None):
        """Copies remote in the guest to the local file, which appears only complete."""
        _transfer.get(self, remote, local, on_progress)


class RunIterator:
    """Output chunks of one run, from a worker thread through a queue."""

    _END = object()

    def __init__(self, channel, handle, args, timeout, options=None):
        self.exit_code = None
        self.timed_out = False
        self.stderr = b""
        self._chunks = queue.Queue()
        self._error = None
        self._thread = threading.Thread(target=self._work, args=(channel, handle, args, timeout, options or {}),
                                        daemon=True)
        self._thread.start()

    def _stderr(self, data):
        self.stderr += data

    def _work(self, channel, handle, args, timeout, options):
        try:
            if options:
                if not options.get("text", True):
                    options = dict(options, on_stderr=self._stderr)
                self.exit_code, self.timed_out = _transfer.run_on_turn(
                    channel, handle, args, self._chunks.put, timeout, **options)
            else:
                self.exit_code, self.timed_out = channel._run(handle, args, self._chunks.put, timeout)
        except BaseException as error:
            self._error = error
        finally:
            channel._end_reading()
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
