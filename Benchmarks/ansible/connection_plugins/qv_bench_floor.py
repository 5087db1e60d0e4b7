# Copyright QV-VMCommand-Native developers
# SPDX-License-Identifier: Apache-2.0
"""A connection that runs nothing: every command succeeds at once with the
answer of a module that changed something, and files go nowhere. The
benchmark's floor: what the engine takes for a playbook's tasks by itself.
From a plugin folder, the engine imports it once before its workers fork,
as it does its own connections."""
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
name: qv_bench_floor
short_description: runs nothing, for the benchmark suite's floor
description:
  - Answers every command at once with exit code 0 and a module's result.
author: QV-VMCommand-Native developers
options: {}
'''

from ansible.plugins.connection import ConnectionBase

# What a module that ran /bin/true prints; raw shows it as its output.
ANSWER = b'{"changed": true, "rc": 0, "stdout": "", "stderr": ""}'


class Connection(ConnectionBase):
    transport = "qv_bench_floor"
    has_pipelining = True

    def _connect(self):
        self._connected = True
        return self

    def exec_command(self, cmd, in_data=None, sudoable=True):
        super(Connection, self).exec_command(cmd, in_data=in_data, sudoable=sudoable)
        return 0, ANSWER, b""

    def put_file(self, in_path, out_path):
        super(Connection, self).put_file(in_path, out_path)

    def fetch_file(self, in_path, out_path):
        super(Connection, self).fetch_file(in_path, out_path)

    def close(self):
        self._connected = False
