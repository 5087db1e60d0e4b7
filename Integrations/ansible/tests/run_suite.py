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

import argparse
import ctypes
import importlib.util
import os
import signal
import subprocess
import sys
import tempfile
import time

FLEET = range(1, 17)
DEAD, BOOTING, DOOMED = 40, 41, 42
SKIP = 77
# Longer than the engine's own time between two tasks on a loaded machine,
# so that the guest is still down when the wait begins.
BOOT_DELAY_SECONDS = 4
START_SECONDS = 10

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION_SOURCE = os.path.join(HERE, "..", "qv", "guest")


def guest_capabilities():
    """What the binding on PYTHONPATH offers, as the plugin's adapter sees it."""
    path = os.path.join(COLLECTION_SOURCE, "plugins", "plugin_utils", "guest_channel.py")
    found = importlib.util.spec_from_file_location("qv_guest_channel", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    guest = module.Guest(1)
    return {"binary": guest.binary_runs, "transfers": guest.transfers}


PR_SET_PDEATHSIG = 1
# A socket's path must fit in sun_path (108 bytes with its NUL), with room
# for the longest name a harness gives one, "<target>.port.NN.sock".
SOCKET_DIR_MOST = 107 - len("/4294967295.port.NN.sock")


def hypervisor_directory(work):
    """A private directory (mode 0700) in the work folder, or in /tmp when
    the work folder's path leaves too little room for the guests' sockets
    (a deep build tree)."""
    parent = work if len(work) + len("/hv.XXXXXXXX") <= SOCKET_DIR_MOST else "/tmp"
    return tempfile.mkdtemp(prefix="hv.", dir=parent)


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


def lacks(needs, playbook):
    """Says so and returns True when the binding lacks one of needs (a
    comma-separated list of guest_capabilities' names)."""
    capabilities = guest_capabilities()
    missing = [need for need in filter(None, needs.split(",")) if not capabilities[need]]
    if missing:
        print("SKIPPED %s: the qvcommand binding lacks %s" % (playbook, ", ".join(missing)))
    return bool(missing)


def controller_environment(work, collections, inventory, forks):
    """ansible-playbook's environment: a home, a configuration and a
    temporary folder of this run's own, so no ansible.cfg of the machine or
    the folder applies."""
    controller_home = os.path.join(work, "controller-home")
    os.makedirs(controller_home)
    configuration = os.path.join(work, "ansible.cfg")
    with open(configuration, "w", encoding="utf-8") as file:
        file.write("[defaults]\n")
    return dict(
        os.environ,
        HOME=controller_home,
        LC_ALL="C.UTF-8",
        ANSIBLE_COLLECTIONS_PATH=collections,
        ANSIBLE_INVENTORY=inventory,
        ANSIBLE_FORKS=str(forks),
        ANSIBLE_NOCOLOR="1",
        ANSIBLE_RETRY_FILES_ENABLED="0",
        ANSIBLE_LOCAL_TEMP=os.path.join(controller_home, "tmp"),
        ANSIBLE_CONFIG=configuration,
    )


def run_playbook(playbook, environment):
    """Runs the playbook; 0 when it passed, else 1."""
    started = time.monotonic()
    result = subprocess.run(["ansible-playbook", playbook], env=environment, stdin=subprocess.DEVNULL)
    print("%s: ansible-playbook exited %d after %.1f s"
          % (os.path.basename(playbook), result.returncode, time.monotonic() - started))
    return 0 if result.returncode == 0 else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runner", required=True)
    parser.add_argument("--vmcommand", required=True)
    parser.add_argument("--collections", required=True, help="the collections path holding qv.guest")
    parser.add_argument("--work", required=True, help="a folder for this run (emptied)")
    parser.add_argument("--needs", default="", help="binding features the playbook needs (binary,transfers)")
    parser.add_argument("--guest-locale", default=None)
    parser.add_argument("--inventory-plugin", action="store_true",
                        help="list the guests through qv.guest.targets as well")
    parser.add_argument("playbook")
    arguments = parser.parse_args()

    if lacks(arguments.needs, arguments.playbook):
        return SKIP

    subprocess.run(["rm", "-rf", arguments.work], check=True)
    os.makedirs(arguments.work)
    work = os.path.realpath(arguments.work)
    directory = hypervisor_directory(work)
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
        environment = controller_environment(work, arguments.collections, inventory, len(FLEET))
        environment.update(QV_HYPERVISOR_DIR=directory, QV_VMCOMMAND=arguments.vmcommand)
        return run_playbook(arguments.playbook, environment)
    finally:
        runners.stop()
        if not directory.startswith(work):
            subprocess.run(["rm", "-rf", directory])


if __name__ == "__main__":
    sys.exit(main())
