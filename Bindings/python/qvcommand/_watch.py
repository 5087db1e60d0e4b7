"""A run's timeout: a timer thread that sends the kill for the run's unit.

The timer and the run's end race. The kill is sent only while the run has
not returned, under the same lock that its return takes, so that a late
timer never kills the unit's next run; and the run counts as timed out only
when the kill was sent and the run ended as a killed command does, since the
command may finish on its own while the kill is on its way.
"""

import threading

KILLED_EXIT_CODE = 128 + 9  # the guest's exit code for a command ended by SIGKILL


class RunWatch:
    """Sends send_kill() once timeout seconds have passed, unless finish() came first."""

    def __init__(self, send_kill, timeout):
        self._send_kill = send_kill
        self._lock = threading.Lock()
        self._running = True
        self._kill_sent = False
        self._timer = None
        if timeout is not None:
            self._timer = threading.Timer(timeout, self._expire)
            self._timer.daemon = True
            self._timer.start()

    def _expire(self):
        with self._lock:
            if self._running:
                self._kill_sent = self._send_kill() == 0

    def finish(self):
        """The run has returned: no kill is sent from now on."""
        with self._lock:
            self._running = False
        if self._timer is not None:
            self._timer.cancel()
            self._timer.join()

    def timed_out(self, exit_code):
        """Whether the kill ended the run that returned exit_code."""
        return self._kill_sent and exit_code == KILLED_EXIT_CODE
