# Copyright QV-VMCommand-Native developers
# SPDX-License-Identifier: Apache-2.0
"""Writes when the play's first task started and when the run ended, in
seconds of the monotonic clock, to the file named by QV_BENCH_TIMES: what
the tasks took, without ansible-playbook's own start-up."""
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
name: qv_bench_timer
type: aggregate
short_description: times a playbook's tasks for the benchmark suite
description:
  - Writes the monotonic time at the first task's start and at the end of the run to $QV_BENCH_TIMES.
requirements:
  - enabled in callbacks_enabled
'''

import os
import time

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "qv_bench_timer"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self._first = None

    def v2_playbook_on_task_start(self, task, is_conditional):
        if self._first is None:
            self._first = time.monotonic()

    def v2_playbook_on_stats(self, stats):
        end = time.monotonic()
        with open(os.environ["QV_BENCH_TIMES"], "w") as out:
            out.write("%.9f %.9f\n" % (self._first or end, end))
