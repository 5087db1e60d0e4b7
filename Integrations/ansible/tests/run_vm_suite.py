#!/usr/bin/env python3
# Copyright QV-VMCommand-Native developers
# SPDX-License-Identifier: Apache-2.0
"""Runs a playbook of modules in a real VM through the connection plugin.

Builds the small guest with Debian's Python (scripts/vm/make-guest
--with-python), boots it as target 1 in a private hypervisor directory,
writes an inventory of several hosts on that one VM (each task of each host
attaches a port of its own, so their tasks run side by side in the guest),
runs ansible-playbook with the installed collection, and stops the VM.

Exit 77 (a skip for CTest) when the binding lacks what the playbook needs;
nothing is built or booted then.
"""

import contextlib
import os
import subprocess
import sys

import harness

TARGET = 1
HOSTS = 4


def write_inventory(path, work, random_file, release):
    lines = ["[vm]"]
    lines += ["vm%d ansible_host=%d" % (n, TARGET) for n in range(1, HOSTS + 1)]
    lines += [
        "[controller]", "localhost ansible_connection=local",
        "[all:vars]",
        "ansible_connection=qv.guest.vmcommand",
        "ansible_python_interpreter=/usr/bin/python3",
        "ansible_remote_tmp=/tmp/ansible-tmp/{{ inventory_hostname }}",
        "work=%s" % work,
        "random_file=%s" % random_file,
        "guest_release=%s" % release,
    ]
    with open(path, "w", encoding="utf-8") as file:
        file.write("\n".join(lines) + "\n")


@contextlib.contextmanager
def vm_guest(arguments, work, directory):
    """The small guest built and booted as target 1, and the inventory of
    the hosts on it."""
    subprocess.run([os.path.join(arguments.vm_scripts, "make-guest"), "--with-python",
                    "--runner", arguments.runner, "--out", arguments.images], check=True)
    vm_environment = dict(os.environ, QV_VM_IMAGES=os.path.realpath(arguments.images),
                          QV_VMCOMMAND=arguments.vmcommand, QV_VM_RELAY=arguments.relay,
                          QV_VM_BOOT_SECONDS="240")
    # A vCPU for each host, so that their modules run side by side: with
    # one, the emulated Python of four hosts took three times as long.
    vm_environment.setdefault("QV_VM_CPUS", str(HOSTS))
    try:
        subprocess.run([os.path.join(arguments.vm_scripts, "start-vm"), str(TARGET), directory],
                       env=vm_environment, check=True)
        random_file = os.path.join(work, "random.bin")
        with open(random_file, "wb") as file:
            file.write(os.urandom(3 << 20))
        inventory = os.path.join(work, "inventory.ini")
        with open(os.path.join(arguments.images, "kernel-release"), encoding="utf-8") as file:
            release = file.read().strip()
        write_inventory(inventory, work, random_file, release)
        yield inventory, HOSTS
    finally:
        subprocess.run([os.path.join(arguments.vm_scripts, "stop-vm"), str(TARGET), directory],
                       env=vm_environment, stdout=subprocess.DEVNULL)


def main():
    parser = harness.command_line(__doc__, runner_help="the statically linked qv-guest-runner")
    parser.add_argument("--vm-scripts", required=True, help="the tree's scripts/vm")
    parser.add_argument("--relay", required=True)
    parser.add_argument("--images", required=True, help="a folder for the guest's images (kept: the package cache)")
    return harness.run(parser, vm_guest)


if __name__ == "__main__":
    sys.exit(main())
