# Copyright QV-VMCommand-Native developers
# SPDX-License-Identifier: Apache-2.0
"""The connection plugin's one door into the qvcommand binding.

Everything the plugin asks of a guest goes through Guest: attach with a wait,
ping, kill, run, put, get. The binding implements the channel; nothing here
speaks its protocol. Binding calls that can block for long (a run, a
transfer) run on a worker thread while the calling thread waits, so that a
signal (the task timeout's SIGALRM, Ctrl-C) still reaches Python: the
exception it raises kills the unit's runs before it goes on.
"""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import threading
import time

# How long a run's worker may take to return once its unit was killed; a
# guest whose link is gone ends the run at once, a live one within a kill.
KILL_GRACE_SECONDS = 10.0
# Pause between attempts while a guest is not answering yet.
RETRY_FIRST_SECONDS = 0.05
RETRY_MOST_SECONDS = 0.5


class GuestError(Exception):
    """The binding's failure, with the status number and its sentence."""

    def __init__(self, message, status=None):
        super(GuestError, self).__init__(message)
        self.status = status


class GuestUnsupported(GuestError):
    """The installed binding lacks what the call needs."""


class GuestOperationFailed(GuestError):
    """A transfer or run that the guest or this side refused (a file that
    is not there, an integrity mismatch, a bound of the runner): the link
    itself still serves."""


class RunTimedOut(GuestError):
    """A run outlived its bound and its unit was killed."""


def _import_binding():
    try:
        import qvcommand
    except ImportError as error:
        raise GuestUnsupported(
            "the Python binding qvcommand cannot be imported (%s); install it on the "
            "controller (pip install build/<preset>/python, or the project's package)" % error)
    return qvcommand


# The libraries this process loaded, by path (None: the binding's own
# lookup): each is loaded and declared once, in the controller when an
# inventory preloads it, else once in each worker.
_libraries = {}


def _loaded_library(binding, path):
    library = _libraries.get(path)
    if library is None:
        library = _libraries[path] = binding.Library(path) if path else binding.Library()
    return library


def preload_binding(library_path=None):
    """Imports the binding and loads its library in this process, for the
    processes it forks; a binding or library that cannot load is left for
    the first Guest to tell. True when both loaded."""
    try:
        _loaded_library(_import_binding(), library_path)
    except (GuestUnsupported, OSError):
        return False
    return True


class Guest:
    """One attached channel to a target, for one unit."""

    def __init__(self, target, unit=None, library_path=None, hypervisor_dir=None):
        self.target = target
        self.unit = unit
        self._binding = _import_binding()
        self._library_path = library_path
        self._hypervisor_dir = hypervisor_dir
        self._channel = None
        channel_class = self._binding.Channel
        # Byte-exact runs, with standard output and error apart.
        self.binary_runs = hasattr(channel_class, "run_capture")
        self.transfers = hasattr(channel_class, "put") and hasattr(channel_class, "get")
        # A failed transfer or run with options raises the binding's
        # TransferError, which only says "link" when the channel broke.
        self._transfer_error = getattr(self._binding, "TransferError", None)
        self._errors = (self._binding.QvError,) + ((self._transfer_error,) if self._transfer_error else ())

    def _translated(self, error):
        """The binding's exception as GuestError, or None for any other."""
        if isinstance(error, self._binding.QvError):
            return GuestError(str(error), error.status)
        if self._transfer_error is not None and isinstance(error, self._transfer_error):
            if error.outcome in ("link", "protocol"):
                return GuestError(str(error), error.status or None)
            return GuestOperationFailed(str(error))
        return None

    # Attaching --------------------------------------------------------------

    def _library(self):
        # Unset: the binding's own lookup (QVCOMMAND_LIBRARY, then its name).
        return _loaded_library(self._binding, self._library_path or None)

    def _attach(self):
        """Attaches once; the hypervisor directory applies to this attach only."""
        saved = os.environ.get("QV_HYPERVISOR_DIR")
        if self._hypervisor_dir:
            os.environ["QV_HYPERVISOR_DIR"] = self._hypervisor_dir
        try:
            keywords = {"target": self.target, "library": self._library()}
            if self.unit is not None:
                keywords["unit"] = self.unit
            return self._binding.Channel(**keywords)
        finally:
            if self._hypervisor_dir:
                if saved is None:
                    del os.environ["QV_HYPERVISOR_DIR"]
                else:
                    os.environ["QV_HYPERVISOR_DIR"] = saved

    def open(self, wait_seconds):
        """Attaches and pings, trying again until wait_seconds have passed.

        A guest still booting has no endpoint yet or does not answer; the
        last failure's sentence is what a guest that never answers reports.
        """
        deadline = time.monotonic() + max(wait_seconds, 0)
        pause = RETRY_FIRST_SECONDS
        while True:
            channel = None
            try:
                channel = self._attach()
                channel.ping()
                self._channel = channel
                return
            except self._binding.QvError as error:
                if channel is not None:
                    channel.close()
                if time.monotonic() + pause >= deadline:
                    raise GuestError(str(error), error.status)
            time.sleep(pause)
            pause = min(pause * 2, RETRY_MOST_SECONDS)

    @property
    def is_open(self):
        return self._channel is not None

    def close(self):
        channel, self._channel = self._channel, None
        if channel is not None:
            channel.close()

    # Operations -------------------------------------------------------------

    def _live(self):
        if self._channel is None:
            raise GuestError("the channel to target %d is closed" % self.target)
        return self._channel

    def _call(self, operation):
        """Runs a binding call, translating its failure."""
        try:
            return operation()
        except self._errors as error:
            raise self._translated(error)

    def ping(self):
        self._call(self._live().ping)

    def kill(self):
        """Ends every run of this unit on the guest, whichever link started it."""
        self._call(self._live().kill)

    def _interruptible(self, operation, timeout=None):
        """Runs operation on a worker thread; a signal's exception or the
        timeout kills the unit's runs, waits for the worker, then goes on."""
        channel = self._live()
        outcome = {}

        def work():
            try:
                outcome["value"] = operation()
            except BaseException as error:  # handed to the waiting thread
                outcome["error"] = error

        worker = threading.Thread(target=work, name="qv-guest-call", daemon=True)
        worker.start()
        deadline = None if not timeout else time.monotonic() + timeout
        try:
            while worker.is_alive():
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    raise RunTimedOut("the run on target %d outlived %s s; its unit %d was killed"
                                      % (self.target, timeout, channel.unit))
                worker.join(0.5 if left is None else min(left, 0.5))
        except BaseException:
            try:
                channel.kill()
            except self._binding.QvError:
                pass  # the link is gone, and with it the runs
            worker.join(KILL_GRACE_SECONDS)
            raise
        if "error" in outcome:
            error = outcome["error"]
            raise self._translated(error) or error
        return outcome.get("value")

    def run(self, argv, stdin=None, timeout=None):
        """Runs argv; returns (exit code, standard output, standard error) as bytes.

        With a binding that has no byte-exact output, the command's output
        arrives as text with its two streams merged: it is all returned as
        standard output, and standard input cannot be fed.
        """
        channel = self._live()
        if self.binary_runs:
            completed = self._interruptible(lambda: channel.run_capture(list(argv), stdin=stdin), timeout)
            return completed.exit_code, bytes(completed.stdout), bytes(completed.stderr)
        if stdin is not None:
            raise GuestUnsupported("this qvcommand cannot feed a command's standard input; "
                                   "it needs the binding with run options")
        pieces = []

        def merged():
            return channel.run(list(argv), on_output=pieces.append)
        code = self._interruptible(merged, timeout)
        return code, "".join(pieces).encode("utf-8"), b""

    def put(self, local, remote, mode=None):
        if not self.transfers:
            raise GuestUnsupported("this qvcommand cannot copy files (it has no Channel.put)")
        channel = self._live()
        self._interruptible(lambda: channel.put(local, remote, mode=mode))

    def get(self, remote, local):
        if not self.transfers:
            raise GuestUnsupported("this qvcommand cannot copy files (it has no Channel.get)")
        channel = self._live()
        self._interruptible(lambda: channel.get(remote, local))
