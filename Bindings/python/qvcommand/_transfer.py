"""Files both ways and runs with options, through the host's transfer library.

The protocol lives once, in C++ behind qv/VMTransfer.h (libqv-vmtransfer);
this module only declares that C interface for ctypes and turns its
outcomes into TransferError. QVCOMMAND_TRANSFER_LIBRARY overrides where the
library is found.
"""

import codecs
import ctypes
import os
import threading

from ._library import _FUNCTYPE, _Loader, _locate
from ._watch import RunWatch

TRANSFER_NAME = "qv-vmtransfer"
TRANSFER_SONAME = "libqv-vmtransfer.so.1"

# QvOutcome, as the header numbers them.
OUTCOMES = {
    1: "link",
    2: "remote",
    3: "local",
    4: "integrity",
    5: "option",
    6: "protocol",
    7: "usage",
    8: "cancelled",
    9: "limit",
}

STREAM_TEXT, STREAM_STDOUT, STREAM_STDERR = 0, 1, 2


class QvFailure(ctypes.Structure):
    _fields_ = [
        ("outcome", ctypes.c_int),
        ("status", ctypes.c_uint32),
        ("guest_errno", ctypes.c_int32),
        ("local_errno", ctypes.c_int32),
        ("message", ctypes.c_char * 1024),
    ]


class QvRunOptions(ctypes.Structure):
    _fields_ = [
        ("env", ctypes.POINTER(ctypes.c_char_p)),
        ("env_count", ctypes.c_size_t),
        ("cwd", ctypes.c_char_p),
        ("user", ctypes.c_char_p),
        ("stdin_bytes", ctypes.c_void_p),
        ("stdin_count", ctypes.c_size_t),
        ("use_stdin", ctypes.c_int),
        ("binary", ctypes.c_int),
    ]


OutputSink = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_char), ctypes.c_size_t)
Progress = _FUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64)

UNKNOWN_TOTAL = 2 ** 64 - 1


class TransferError(OSError):
    """A put, get or run with options that failed.

    .outcome names what failed ("remote", "local", "integrity", "option",
    "protocol", "usage", "cancelled", "limit", "link"); .guest_errno and
    .local_errno are the errno behind it (0 when none); .status is the
    library's status for "link". str() is one line naming the path and the
    reason.
    """

    def __init__(self, failure):
        self.outcome = OUTCOMES.get(failure.outcome, "outcome %d" % failure.outcome)
        self.status = failure.status
        self.guest_errno = failure.guest_errno
        self.local_errno = failure.local_errno
        message = failure.message.decode("utf-8", "replace")
        super().__init__(failure.guest_errno or failure.local_errno or None, message)

    def __str__(self):
        return self.args[-1]


class TransferLibrary:
    """The C interface of libqv-vmtransfer, declared for ctypes."""

    def __init__(self, path=None):
        if path is None:
            path = _locate("QVCOMMAND_TRANSFER_LIBRARY", TRANSFER_NAME, TRANSFER_SONAME)
        self.path = path
        dll = _Loader(path)
        u32 = ctypes.c_uint32
        dll.QvRun.argtypes = [ctypes.c_void_p, u32, ctypes.c_int, ctypes.POINTER(ctypes.c_char_p),
                              ctypes.POINTER(QvRunOptions), OutputSink, ctypes.c_void_p,
                              ctypes.POINTER(u32), ctypes.POINTER(QvFailure)]
        dll.QvRun.restype = ctypes.c_int
        dll.QvPut.argtypes = [ctypes.c_void_p, u32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32,
                              Progress, ctypes.c_void_p, ctypes.POINTER(QvFailure)]
        dll.QvPut.restype = ctypes.c_int
        dll.QvGet.argtypes = [ctypes.c_void_p, u32, ctypes.c_char_p, ctypes.c_char_p,
                              Progress, ctypes.c_void_p, ctypes.POINTER(QvFailure)]
        dll.QvGet.restype = ctypes.c_int
        self._dll = dll


_default = None
_default_lock = threading.Lock()


def default_transfer_library():
    global _default
    with _default_lock:
        if _default is None:
            _default = TransferLibrary()
        return _default


def _path(value):
    return os.fsencode(value)


def _progress_callback(on_progress):
    if on_progress is None:
        return Progress()

    def tell(_context, done, total):
        try:
            return 1 if on_progress(done, None if total == UNKNOWN_TOTAL else total) is False else 0
        except BaseException:  # a failing callback stops the transfer
            return 1
    return Progress(tell)


def _arguments(argv):
    args = [os.fsencode(a) if isinstance(a, str) else bytes(a) for a in argv]
    if not args:
        raise ValueError("run needs a program")
    return args


def _on_turn(channel, operation, body):
    """body(handle) on the channel's turn (see Channel): transfers and runs
    with options take turns with its other reading operations."""
    handle = channel._begin_reading(operation, threading.get_ident())
    try:
        return body(handle)
    finally:
        channel._end_reading()


def put(channel, local, remote, mode=None, on_progress=None):
    library = default_transfer_library()
    failure = QvFailure()
    callback = _progress_callback(on_progress)
    outcome = _on_turn(channel, "put", lambda handle: library._dll.QvPut(
        handle, channel.unit, _path(local), _path(remote), -1 if mode is None else int(mode), callback, None,
        ctypes.byref(failure)))
    if outcome != 0:
        raise TransferError(failure)


def get(channel, remote, local, on_progress=None):
    library = default_transfer_library()
    failure = QvFailure()
    callback = _progress_callback(on_progress)
    outcome = _on_turn(channel, "get", lambda handle: library._dll.QvGet(
        handle, channel.unit, _path(remote), _path(local), callback, None, ctypes.byref(failure)))
    if outcome != 0:
        raise TransferError(failure)


def _environment(env):
    if env is None:
        return []
    items = env.items() if hasattr(env, "items") else (entry.split("=", 1) for entry in env)
    out = []
    for name, value in items:
        name, value = os.fsencode(name), os.fsencode(value)
        out.append(name + b"=" + value)
    return out


def run_on_turn(channel, handle, args, on_output, timeout, env=None, cwd=None, user=None, stdin=None,
                text=True, on_stderr=None):
    """One run with options on the channel's turn: returns (exit code, timed out)."""
    library = default_transfer_library()
    options = QvRunOptions()
    env_strings = _environment(env)
    env_array = (ctypes.c_char_p * max(len(env_strings), 1))(*env_strings)
    options.env = env_array
    options.env_count = len(env_strings)
    options.cwd = None if cwd is None else _path(cwd)
    options.user = None if user is None else str(user).encode()
    if stdin is not None:
        data = stdin.encode() if isinstance(stdin, str) else bytes(stdin)
        stdin_buffer = ctypes.create_string_buffer(data, len(data))
        options.stdin_bytes = ctypes.cast(stdin_buffer, ctypes.c_void_p)
        options.stdin_count = len(data)
        options.use_stdin = 1
    options.binary = 0 if text else 1
    decoder = codecs.getincrementaldecoder("utf-8")("replace")
    failure_raised = []

    def deliver(_context, stream, pointer, count):
        if failure_raised:
            return
        try:
            data = ctypes.string_at(pointer, count)
            if stream == STREAM_STDERR:
                if on_stderr is not None:
                    on_stderr(data)
            elif text:
                piece = decoder.decode(data)
                if piece and on_output is not None:
                    on_output(piece)
            elif on_output is not None:
                on_output(data)
        except BaseException as error:  # raised again once the run ends
            failure_raised.append(error)
            channel._library.kill(handle, channel.unit)

    sink = OutputSink(deliver)
    exit_code = ctypes.c_uint32(0)
    failure = QvFailure()
    array = (ctypes.c_char_p * len(args))(*args)
    watch = RunWatch(lambda: channel._library.kill(handle, channel.unit), timeout)
    try:
        outcome = library._dll.QvRun(handle, channel.unit, len(args), array, ctypes.byref(options), sink, None,
                                     ctypes.byref(exit_code), ctypes.byref(failure))
    finally:
        watch.finish()
    if failure_raised:
        raise failure_raised[0]
    if outcome != 0:
        raise TransferError(failure)
    if text:
        rest = decoder.decode(b"", final=True)
        if rest and on_output is not None:
            on_output(rest)
    return exit_code.value, watch.timed_out(exit_code.value)


def run(channel, argv, on_output=None, timeout=None, **options):
    """A run with options through the transfer library: see Channel.run."""
    args = _arguments(argv)
    channel._last.timed_out = False
    exit_code, timed_out = _on_turn(
        channel, "run", lambda handle: run_on_turn(channel, handle, args, on_output, timeout, **options))
    channel._last.timed_out = timed_out
    return exit_code


class Completed:
    """What run_capture gives: the exit code and both streams, as bytes."""

    def __init__(self, exit_code, stdout, stderr):
        self.exit_code = exit_code
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return "Completed(exit_code=%r, stdout=%d bytes, stderr=%d bytes)" % (
            self.exit_code, len(self.stdout), len(self.stderr))


def run_capture(channel, argv, timeout=None, env=None, cwd=None, user=None, stdin=None):
    out, err = [], []
    code = run(channel, argv, out.append, timeout, env=env, cwd=cwd, user=user, stdin=stdin, text=False,
               on_stderr=err.append)
    return Completed(code, b"".join(out), b"".join(err))
