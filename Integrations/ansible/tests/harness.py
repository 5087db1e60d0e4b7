# Copyright QV-VMCommand-Native developers
# SPDX-License-Identifier: Apache-2.0
"""What the playbook suites' harnesses share: their common command line, a
work folder emptied for the run, a private hypervisor directory, and
ansible-playbook run with the installed collection in an environment of
this run's own. Each harness brings its guests (host processes, a VM) and
its inventory of them."""

import argparse
import importlib.util
import os
import subprocess
import tempfile
import time

SKIP = 77

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION_SOURCE = os.path.join(HERE, "..", "qv", "guest")

# A socket's path must fit in sun_path (108 bytes with its NUL), with room
# for the longest name a harness gives one, "<target>.port.NN.sock".
SOCKET_DIR_MOST = 107 - len("/4294967295.port.NN.sock")


def guest_capabilities():
    """What the binding on PYTHONPATH offers, as the plugin's adapter sees it."""
    path = os.path.join(COLLECTION_SOURCE, "plugins", "plugin_utils", "guest_channel.py")
    found = importlib.util.spec_from_file_location("qv_guest_channel", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    guest = module.Guest(1)
    return {"binary": guest.binary_runs, "transfers": guest.transfers}


def hypervisor_directory(work):
    """A private directory (mode 0700) in the work folder, or in /tmp when
    the work folder's path leaves too little room for the guests' sockets
    (a deep build tree)."""
    parent = work if len(work) + len("/hv.XXXXXXXX") <= SOCKET_DIR_MOST else "/tmp"
    return tempfile.mkdtemp(prefix="hv.", dir=parent)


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


def command_line(description, runner_help=None):
    """The options every harness takes; a harness adds its own."""
    parser = argparse.ArgumentParser(description=description.splitlines()[0])
    parser.add_argument("--runner", required=True, help=runner_help)
    parser.add_argument("--vmcommand", required=True)
    parser.add_argument("--collections", required=True, help="the collections path holding qv.guest")
    parser.add_argument("--work", required=True, help="a folder for this run (emptied)")
    parser.add_argument("--needs", default="", help="binding features the playbook needs (binary,transfers)")
    parser.add_argument("playbook")
    return parser


def run(parser, guests):
    """Parses the command line and runs its playbook against the guests of
    guests(arguments, work, directory): a context manager that starts them
    serving in the hypervisor directory, yields the inventory and how many
    forks the play takes, and stops them. Returns the exit code: SKIP, with
    nothing started, when the binding lacks what the playbook needs."""
    arguments = parser.parse_args()
    if lacks(arguments.needs, arguments.playbook):
        return SKIP

    subprocess.run(["rm", "-rf", arguments.work], check=True)
    os.makedirs(arguments.work)
    work = os.path.realpath(arguments.work)
    directory = hypervisor_directory(work)
    try:
        with guests(arguments, work, directory) as (inventory, forks):
            environment = controller_environment(work, arguments.collections, inventory, forks)
            environment.update(QV_HYPERVISOR_DIR=directory, QV_VMCOMMAND=arguments.vmcommand)
            return run_playbook(arguments.playbook, environment)
    finally:
        if not directory.startswith(work):
            subprocess.run(["rm", "-rf", directory])
