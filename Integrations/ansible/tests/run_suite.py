#!/usr/bin/env python3
# Copyright QV-VMCommand-Native developers
# SPDX-License-Identifier: Apache-2.0
"""Runs one playbook of the connection suite against host-process guests.

Starts one qv-guest-runner per target in a private hypervisor directory
(mode 0700), writes the inventory, runs ansible-playbook with the installed
collection, and stops every runner it started. Targets:

  1..16   the fleet, each a runner serving <dir>/<N>.sock
  40      nothing serves it: a dead guest
  41      booting: its runner starts 2 s after the play touches its trigger
  42      doomed: the play kills its runner during a task

--inventory-plugin lists the hypervisor directory through the collection's
inventory plugin qv.guest.targets as well (the group discovered, hosts
discovered<N>), which loads the connection in the controller before its
workers fork; without it, each worker imports the connection itself.

--guest-locale C runs the runners, and so the guests' commands and modules,
in the C locale. The controller stays in a UTF-8 locale (C.UTF-8): Ansible
2.14 refuses to start in any other.

Exit 77 (a skip for CTest) when the binding lacks what the playbook needs.
"""

import contextlib
import ctypes
import os
import signal
import subprocess
import sys
import time

import harness

FLEET = range(1, 17)
DEAD, BOOTING, DOOMED = 40, 41, 42
# Longer than the engine's own time between two tasks on a loaded machine,
# so that the guest is still down when the wait begins.
BOOT_DELAY_SECONDS = 4
START_SECONDS = 10

PR_SET_PDEATHSIG = 1


def _end_with_harness():
    """In the child before exec: a harness killed by a test timeout takes
    its runners with it."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Runners:
    """The runners this harness started, stopped on exit."""

    def __init__(self, runner, directory, environment):
        self.runner = runner
        self.directory = directory
        self.environment = environment
        self.processes = {}

    def socket(self, target):
        return os.path.join(self.directory, "%d.sock" % target)

    def start(self, target):
        self.processes[target] = subprocess.Popen(
            [self.runner, "--listen", self.socket(target)], env=self.environment,
            stdin=subprocess.DEVNULL, preexec_fn=_end_with_harness)

    def start_armed(self, target, trigger, stamp):
        # The shell execs the runner, so its pid is the runner's; it writes
        # the time it powered on to stamp first.
        script = ('while [ ! -e "$1" ]; do sleep 0.05; done; sleep %d; date +%%s.%%N > "$4"; '
                  'exec "$2" --listen "$3"' % BOOT_DELAY_SECONDS)
        self.processes[target] = subprocess.Popen(
            ["/bin/sh", "-c", script, "armed", trigger, self.runner, self.socket(target), stamp],
            env=self.environment, stdin=subprocess.DEVNULL, preexec_fn=_end_with_harness)

    def wait_serving(self, targets):
        deadline = time.monotonic() + START_SECONDS
        for target in targets:
            while not os.path.exists(self.socket(target)):
                if self.processes[target].poll() is not None:
                    raise SystemExit("qv-guest-runner for target %d ended at start" % target)
                if time.monotonic() > deadline:
                    raise SystemExit("qv-guest-runner for target %d did not start serving" % target)
                time.sleep(0.02)

    def stop(self):
        for process in self.processes.values():
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in self.processes.values():
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def write_targets_source(path, directory):
    """An inventory source of the plugin qv.guest.targets for directory."""
    with open(path, "w", encoding="utf-8") as file:
        file.write("plugin: qv.guest.targets\nhypervisor_dir: %s\ngroup: discovered\n"
                   "name_format: 'discovered{target}'\n" % directory)


def write_inventory(path, runners, work, guest_locale, listed):
    lines = ["[fleet]"]
    lines += ["guest%02d ansible_host=%d" % (n, n) for n in FLEET]
    lines += [
        "[dead]", "dead ansible_host=%d ansible_qv_timeout=1" % DEAD,
        "[booting]", "booting ansible_host=%d" % BOOTING,
        "[doomed]", "doomed ansible_host=%d runner_pid=%d" % (DOOMED, runners.processes[DOOMED].pid),
        # Two inventory hosts on one guest share the play's unit for it.
        "[twins]", "twin_a ansible_host=3", "twin_b ansible_host=3",
        "[controller]", "localhost ansible_connection=local",
        "[all:vars]",
        "ansible_connection=qv.guest.vmcommand",
        "ansible_python_interpreter=/usr/bin/python3",
        "ansible_remote_tmp=%s/remote-tmp/{{ inventory_hostname }}" % work,
        "work=%s" % work,
        "guest_locale=%s" % (guest_locale or ""),
        "listed_by_plugin=%s" % ("true" if listed else "false"),
        "boot_trigger=%s" % os.path.join(work, "boot-trigger"),
        "boot_stamp=%s" % os.path.join(work, "boot-stamp"),
    ]
    with open(path, "w", encoding="utf-8") as file:
        file.write("\n".join(lines) + "\n")


@contextlib.contextmanager
def host_guests(arguments, work, directory):
    """One runner per target (the fleet, the booting and the doomed guest)
    and the inventory of them all."""
    guest_home = os.path.join(work, "guest-home")
    os.makedirs(guest_home)
    guest_environment = dict(os.environ, QV_HYPERVISOR_DIR=directory, HOME=guest_home)
    if arguments.guest_locale:
        for name in ("LANG", "LANGUAGE", "LC_CTYPE"):
            guest_environment.pop(name, None)
        guest_environment["LC_ALL"] = arguments.guest_locale
    runners = Runners(arguments.runner, directory, guest_environment)
    try:
        for target in list(FLEET) + [DOOMED]:
            runners.start(target)
        runners.start_armed(BOOTING, os.path.join(work, "boot-trigger"), os.path.join(work, "boot-stamp"))
        runners.wait_serving(list(FLEET) + [DOOMED])

        inventory = os.path.join(work, "inventory.ini")
        write_inventory(inventory, runners, work, arguments.guest_locale, arguments.inventory_plugin)
        if arguments.inventory_plugin:
            targets = os.path.join(work, "guests.qv.yml")
            write_targets_source(targets, directory)
            inventory = targets + "," + inventory
        yield inventory, len(FLEET)
    finally:
        runners.stop()


def main():
    parser = harness.command_line(__doc__)
    parser.add_argument("--guest-locale", default=None)
    parser.add_argument("--inventory-plugin", action="store_true",
                        help="list the guests through qv.guest.targets as well")
    return harness.run(parser, host_guests)


if __name__ == "__main__":
    sys.exit(main())
