# Copyright QV-VMCommand-Native developers
# SPDX-License-Identifier: Apache-2.0
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
name: vmcommand
short_description: Run tasks in a guest through the hypervisor's command channel
description:
  - Runs Ansible's commands in a guest virtual machine through the hypervisor's
    command channel (the QV-VMCommand-Native library, through its Python
    binding C(qvcommand)), so the guest needs no network, no SSH server and
    no account for the controller.
  - Each command runs as C(/bin/sh -c) with the shell string Ansible composes;
    its exit code, standard output and standard error come back apart.
    Files move through the channel's own checked, atomic transfers.
  - The connection attaches when a task needs it and pings the guest's runner,
    trying again until C(timeout) has passed, so a guest that is still booting
    is waited for. A guest that never answers, or whose link breaks during a
    task, makes the host UNREACHABLE with the channel's status and sentence.
  - Every process a command starts belongs to the command's unit and link.
    Whatever a task leaves running in the guest (C(cmd &), an C(async) job with
    C(poll=0)) ends when the task's connection closes; use the guest's service
    manager for what must outlive a task. C(async) with a C(poll) works within
    its task.
author: QV-VMCommand-Native developers
version_added: 1.0.0
notes:
  - The controller needs the Python binding C(qvcommand) and the library it
    loads (see C(library)).
  - The inventory plugin C(qv.guest.targets) lists the guests of a
    hypervisor directory as hosts of this connection. It also loads this
    plugin and the binding in the controller before Ansible forks its
    workers, which otherwise import them again for every task on every host.
  - Become works through C(sudo) or C(su) as Ansible composes them, when they
    need no password. The channel has no terminal and hands a command its
    input before it starts, so it cannot answer a password prompt; a become
    with a password set fails at once with a message saying so, and one that
    asks for a password fails with a message instead of waiting.
options:
  target:
    description:
      - The guest's target number (a positive integer); the guest endpoint
        is C(<hypervisor_dir>/<target>.sock) for a host-process guest or a VM.
    type: str
    default: inventory_hostname
    vars:
      - name: inventory_hostname
      - name: ansible_host
      - name: ansible_qv_target
  hypervisor_dir:
    description:
      - The hypervisor directory that holds the guests' endpoints.
      - Unset, the library's own default applies (C(QV_HYPERVISOR_DIR), else
        C($XDG_RUNTIME_DIR/qv-hypervisor), else C(/tmp/qv-hypervisor-<uid>)).
    type: path
    env:
      - name: QV_HYPERVISOR_DIR
    ini:
      - section: qv_guest
        key: hypervisor_dir
    vars:
      - name: ansible_qv_hypervisor_dir
  library:
    description:
      - Path of the QV-VMCommand-Native library the binding loads.
      - Unset, the binding finds it (C(QVCOMMAND_LIBRARY), else by its name).
    type: path
    env:
      - name: QVCOMMAND_LIBRARY
    ini:
      - section: qv_guest
        key: library
    vars:
      - name: ansible_qv_library
  unit:
    description:
      - The unit the commands run under; a kill (C(command_timeout), a task's
        C(timeout), the meta task C(reset_connection)) ends every command of the unit.
      - C(play), one unit for each target in one run of Ansible, drawn from
        the run's process and the target number, so a reset reaches what the
        tasks on that guest started and nothing of another run or guest.
      - C(connection), a unit of each connection's own (one each task); a
        reset then reaches only what the connection itself started.
      - A number from 1 to 4294967295, that unit for every connection (two
        hosts or runs given the same number can end each other's commands).
    type: str
    default: play
    env:
      - name: QV_ANSIBLE_UNIT
    ini:
      - section: qv_guest
        key: unit
    vars:
      - name: ansible_qv_unit
  timeout:
    description:
      - Seconds to wait for the guest's runner to answer when connecting (and
        for C(wait_for_connection)'s transport check, its connect_timeout).
    type: int
    default: 10
    env:
      - name: ANSIBLE_TIMEOUT
    ini:
      - section: defaults
        key: timeout
    vars:
      - name: ansible_qv_timeout
    cli:
      - name: timeout
  pipelining:
    description:
      - Hands a module to the guest's interpreter on its standard input
        instead of copying it to a file first, which saves the copy, the
        change of its mode and its removal, a request each.
      - On unless turned off, since the channel stages a command's whole
        standard input in the guest before the command starts, and the module
        reads it as it would read a file. Ansible itself does without it for
        C(su) and for C(async) tasks.
    type: boolean
    default: true
    env:
      - name: ANSIBLE_PIPELINING
    ini:
      - section: defaults
        key: pipelining
      - section: connection
        key: pipelining
    vars:
      - name: ansible_pipelining
  command_timeout:
    description:
      - Seconds one command may run before its unit is killed (the whole tree
        of what it started) and the task fails; 0 sets no bound. A task's own
        C(timeout) keyword kills the unit the same way.
    type: int
    default: 0
    env:
      - name: QV_ANSIBLE_COMMAND_TIMEOUT
    ini:
      - section: qv_guest
        key: command_timeout
    vars:
      - name: ansible_qv_command_timeout
'''

EXAMPLES = r'''
# inventory.ini: each host's ansible_host is its target number
# [guests]
# build1 ansible_host=1
# build2 ansible_host=2
# [guests:vars]
# ansible_connection=qv.guest.vmcommand
# ansible_qv_hypervisor_dir=/run/user/1000/qv-hypervisor

- hosts: guests
  gather_facts: false
  tasks:
    - name: Wait for each guest to boot
      ansible.builtin.wait_for_connection:
        timeout: 60
    - name: Run a command
      ansible.builtin.command: uname -a
'''

import hashlib
import os

from ansible.errors import AnsibleConnectionFailure, AnsibleError, AnsibleFileNotFound
from ansible.module_utils._text import to_bytes, to_native, to_text
from ansible.plugins.connection import ConnectionBase
from ansible.utils.display import Display

from ansible_collections.qv.guest.plugins.plugin_utils.guest_channel import (
    Guest, GuestError, GuestOperationFailed, GuestUnsupported, RunTimedOut)

display = Display()

SHELL = "/bin/sh"
UNIT_MOST = 0xFFFFFFFF
# Units drawn for a play stay clear of the small numbers people pick.
UNIT_DRAWN_LEAST = 1 << 22


def play_unit(playbook_pid, target):
    """The unit of one target in one run of Ansible, the same in every worker."""
    digest = hashlib.sha256(("%s\0%s" % (playbook_pid, target)).encode("utf-8")).digest()
    word = int.from_bytes(digest[:4], "big")
    return UNIT_DRAWN_LEAST + word % (UNIT_MOST + 1 - UNIT_DRAWN_LEAST)


def parse_number(text, what, least, most):
    try:
        value = int(to_text(text).strip(), 10)
    except ValueError:
        value = None
    if value is None or not least <= value <= most:
        raise AnsibleError("qv.guest.vmcommand: the %s must be a number from %d to %d, not %r"
                           % (what, least, most, to_text(text)))
    return value


class Connection(ConnectionBase):
    """A guest reached through the hypervisor's command channel."""

    transport = "qv.guest.vmcommand"
    has_pipelining = True
    has_tty = False

    def __init__(self, *args, **kwargs):
        super(Connection, self).__init__(*args, **kwargs)
        # Workers pass the run's pid; the strategy (meta: reset_connection)
        # runs in that process itself.
        self._playbook_pid = kwargs.get("ansible_playbook_pid") or os.getpid()
        self._guest = None

    # Settings -----------------------------------------------------------------

    def _target(self):
        return parse_number(self.get_option("target"), "target", 1, UNIT_MOST)

    def _unit(self):
        policy = to_text(self.get_option("unit")).strip()
        if policy == "connection":
            return None  # the binding gives each channel its own
        if policy == "play":
            return play_unit(self._playbook_pid, self._target())
        return parse_number(policy, "unit (play, connection or a number)", 1, UNIT_MOST)

    def _new_guest(self):
        try:
            return Guest(self._target(), unit=self._unit(), library_path=self.get_option("library"),
                         hypervisor_dir=self.get_option("hypervisor_dir"))
        except GuestUnsupported as error:
            raise AnsibleError("qv.guest.vmcommand: %s" % error)

    def _failure(self, error):
        return AnsibleConnectionFailure("qv.guest.vmcommand target %s: %s" % (self.get_option("target"), error))

    # The connection -----------------------------------------------------------

    def _connect(self):
        if self._connected:
            return self
        guest = self._new_guest()
        display.vvv("ESTABLISH QV GUEST CONNECTION TO TARGET %d (unit %s)"
                    % (guest.target, guest.unit if guest.unit is not None else "of its own"),
                    host=self._play_context.remote_addr)
        try:
            guest.open(self.get_option("timeout"))
        except GuestError as error:
            raise self._failure(error)
        self._guest = guest
        self._connected = True
        return self

    def transport_test(self, connect_timeout):
        """wait_for_connection's first step: the guest's runner answers a ping."""
        guest = self._new_guest()
        try:
            guest.open(connect_timeout)
        except GuestError as error:
            raise self._failure(error)
        finally:
            guest.close()

    def close(self):
        guest, self._guest = self._guest, None
        if guest is not None:
            guest.close()
        self._connected = False

    def reset(self):
        """Kills every run of this connection's unit on the guest, then closes.

        The strategy calls it on a connection that never connected (for
        meta: reset_connection), so it attaches for the kill when needed.
        """
        guest = self._guest
        opened_here = guest is None
        try:
            if opened_here:
                guest = self._new_guest()
                guest.open(self.get_option("timeout"))
            guest.kill()
            display.vvv("RESET: killed the runs of unit %s on target %d"
                        % (guest.unit if guest.unit is not None else "(the connection's own)", guest.target),
                        host=self._play_context.remote_addr)
        except GuestError as error:
            display.warning("qv.guest.vmcommand target %s: reset could not reach the guest: %s"
                            % (self.get_option("target"), error))
        finally:
            if opened_here and guest is not None:
                guest.close()
        self.close()

    # Commands -----------------------------------------------------------------

    def _become_checked(self, sudoable):
        if not (sudoable and self.become):
            return False
        if self.become.expect_prompt():
            raise AnsibleError(
                "qv.guest.vmcommand cannot answer the %s password prompt: the channel has no terminal "
                "and hands a command its input before it starts. Let %s run without a password for "
                "this user in the guest, and remove the become password."
                % (self.become.name, self.become.name))
        return True

    def exec_command(self, cmd, in_data=None, sudoable=True):
        super(Connection, self).exec_command(cmd, in_data=in_data, sudoable=sudoable)
        becoming = self._become_checked(sudoable)
        display.vvv(u"EXEC %s" % to_text(cmd), host=self._play_context.remote_addr)
        argv = [to_bytes(SHELL), b"-c", to_bytes(cmd, errors="surrogate_or_strict")]
        try:
            code, out, err = self._guest.run(argv, stdin=in_data,
                                             timeout=self.get_option("command_timeout") or None)
        except RunTimedOut as error:
            raise AnsibleError("qv.guest.vmcommand: %s" % error)
        except (GuestUnsupported, GuestOperationFailed) as error:
            raise AnsibleError("qv.guest.vmcommand: %s" % error)
        except GuestError as error:
            raise self._failure(error)
        if becoming and code != 0:
            said = out + b"\n" + err
            if (self.become.check_password_prompt(said) or self.become.check_missing_password(said)
                    or self.become.check_incorrect_password(said)):
                raise AnsibleError(
                    "qv.guest.vmcommand: %s asked for a password, which the channel cannot give "
                    "(no terminal): let it run without one in the guest. It said: %s"
                    % (self.become.name, to_native(said.strip())))
        return code, out, err

    def put_file(self, in_path, out_path):
        super(Connection, self).put_file(in_path, out_path)
        display.vvv(u"PUT %s TO %s" % (to_text(in_path), to_text(out_path)), host=self._play_context.remote_addr)
        if not os.path.exists(to_bytes(in_path, errors="surrogate_or_strict")):
            raise AnsibleFileNotFound("file or module does not exist: %s" % to_native(in_path))
        self._transfer(self._guest.put, in_path, out_path, "copy %s to the guest's %s")

    def fetch_file(self, in_path, out_path):
        super(Connection, self).fetch_file(in_path, out_path)
        display.vvv(u"FETCH %s TO %s" % (to_text(in_path), to_text(out_path)), host=self._play_context.remote_addr)
        self._transfer(self._guest.get, in_path, out_path, "fetch the guest's %s to %s")

    def _transfer(self, operation, source, destination, what):
        try:
            operation(to_text(source, errors="surrogate_or_strict"),
                      to_text(destination, errors="surrogate_or_strict"))
        except GuestUnsupported as error:
            raise AnsibleError("qv.guest.vmcommand: %s" % error)
        except GuestOperationFailed as error:
            raise AnsibleError("qv.guest.vmcommand could not %s: %s"
                               % (what % (to_native(source), to_native(destination)), error))
        except GuestError as error:
            # The link broke: the host is unreachable, as for a command.
            raise self._failure(error)
