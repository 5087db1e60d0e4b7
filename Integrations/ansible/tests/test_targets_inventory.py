#!/usr/bin/env python3
# Copyright QV-VMCommand-Native developers
# SPDX-License-Identifier: Apache-2.0
"""The inventory plugin qv.guest.targets, through ansible-inventory as a user
runs it: which names of a hypervisor directory become hosts and with what
variables, where the directory comes from, which directories it refuses,
and that reading the inventory loads the connection and the binding in the
controller.

  test_targets_inventory.py --collections DIR   (the binding on PYTHONPATH)
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import unittest

COLLECTIONS = None
# A uid no account has, for a directory owned by someone else.
STRANGER_UID = 4242


def squeezed(text):
    """text without its white space: Ansible wraps its warnings anywhere."""
    return "".join(text.split())


def make_socket(path):
    """A Unix socket file at path, as a listening guest leaves one."""
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.close()


class Inventory(unittest.TestCase):

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qv-targets.")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)
        self.directory = self.guests(os.path.join(self.work, "hv"), ["1", "2", "10"])

    def guests(self, directory, targets):
        os.makedirs(directory, mode=0o700)
        os.chmod(directory, 0o700)
        for target in targets:
            make_socket(os.path.join(directory, "%s.sock" % target))
        return directory

    def environment(self, **changes):
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("QV_HYPERVISOR_DIR", "XDG_RUNTIME_DIR")}
        configuration = os.path.join(self.work, "ansible.cfg")
        with open(configuration, "w") as file:
            file.write("[defaults]\n")
        environment.update(HOME=self.home, LC_ALL="C.UTF-8", ANSIBLE_CONFIG=configuration,
                           ANSIBLE_COLLECTIONS_PATH=COLLECTIONS, ANSIBLE_NOCOLOR="1",
                           ANSIBLE_INVENTORY_UNPARSED_FAILED="True")
        environment.update(changes)
        return environment

    def source(self, name="guests.qv.yml", **options):
        path = os.path.join(self.work, name)
        lines = ["plugin: qv.guest.targets"] + ["%s: %s" % item for item in options.items()]
        with open(path, "w") as file:
            file.write("\n".join(lines) + "\n")
        return path

    def inventory(self, source, **environment):
        """(exit code, the listing or None, standard error)."""
        result = subprocess.run(["ansible-inventory", "-i", source, "--list"], capture_output=True, text=True,
                                env=self.environment(**environment), stdin=subprocess.DEVNULL)
        listing = json.loads(result.stdout) if result.returncode == 0 else None
        return result.returncode, listing, result.stderr

    def listed(self, source, **environment):
        code, listing, errors = self.inventory(source, **environment)
        self.assertEqual(code, 0, errors)
        return listing

    def test_only_target_sockets_become_hosts(self):
        decoys = os.path.join(self.work, "decoys")
        self.guests(decoys, ["1", "2", "10", "4294967295",
                             "0", "07", "+5", "x", "4294967296", "5.port.01", "1.sock"])
        with open(os.path.join(decoys, "3.sock"), "w"):
            pass  # a regular file
        os.mkdir(os.path.join(decoys, "4.sock"))
        os.symlink(os.path.join(self.directory, "1.sock"), os.path.join(decoys, "6.sock"))
        listing = self.listed(self.source(hypervisor_dir=decoys))
        self.assertEqual(listing["qv_guests"]["hosts"], ["guest1", "guest2", "guest10", "guest4294967295"])
        self.assertEqual(listing["_meta"]["hostvars"]["guest10"], {
            "ansible_connection": "qv.guest.vmcommand",
            "ansible_qv_target": "10",
            "ansible_qv_hypervisor_dir": decoys})

    def test_group_names_and_library(self):
        listing = self.listed(self.source(hypervisor_dir=self.directory, group="vms",
                                          name_format="'vm{target:02d}'", library="/opt/qv/libqv.so"))
        self.assertEqual(listing["vms"]["hosts"], ["vm01", "vm02", "vm10"])
        self.assertEqual(listing["_meta"]["hostvars"]["vm02"]["ansible_qv_target"], "2")
        self.assertEqual(listing["_meta"]["hostvars"]["vm02"]["ansible_qv_library"], "/opt/qv/libqv.so")

    def test_where_the_directory_comes_from(self):
        runtime = os.path.join(self.work, "runtime")
        self.guests(os.path.join(runtime, "qv-hypervisor"), ["7"])
        elsewhere = self.guests(os.path.join(self.work, "elsewhere"), ["8"])
        cases = [
            ("the option over the environment", dict(hypervisor_dir=self.directory),
             dict(QV_HYPERVISOR_DIR=elsewhere), ["guest1", "guest2", "guest10"]),
            ("QV_HYPERVISOR_DIR", {}, dict(QV_HYPERVISOR_DIR=elsewhere, XDG_RUNTIME_DIR=runtime), ["guest8"]),
            ("XDG_RUNTIME_DIR's qv-hypervisor", {}, dict(XDG_RUNTIME_DIR=runtime), ["guest7"]),
        ]
        for what, options, environment, hosts in cases:
            with self.subTest(what):
                listing = self.listed(self.source(**options), **environment)
                self.assertEqual(listing["qv_guests"]["hosts"], hosts)

    def test_a_missing_directory_lists_no_guests(self):
        listing = self.listed(self.source(hypervisor_dir=os.path.join(self.work, "not-yet")))
        self.assertEqual(listing["_meta"]["hostvars"], {})
        self.assertEqual(listing.get("qv_guests", {}).get("hosts", []), [])

    def test_untrusted_directories_are_refused(self):
        def symlinked(path):
            os.symlink(self.directory, path)

        def mode(bits):
            return lambda path: (self.guests(path, ["1"]), os.chmod(path, bits))

        def strangers(path):
            self.guests(path, ["1"])
            os.chown(path, STRANGER_UID, STRANGER_UID)

        cases = [
            ("a symbolic link", symlinked, "is a symbolic link"),
            ("writable by its group", mode(0o770), "mode 0770"),
            ("writable by others", mode(0o703), "mode 0703"),
        ]
        if os.geteuid() == 0:
            cases.append(("owned by another user", strangers, "owned by uid %d" % STRANGER_UID))
        for number, (what, make, reason) in enumerate(cases):
            with self.subTest(what):
                directory = os.path.join(self.work, "untrusted%d" % number)
                make(directory)
                code, _, errors = self.inventory(self.source(hypervisor_dir=directory))
                self.assertNotEqual(code, 0)
                self.assertIn(squeezed("refuses the hypervisor directory %s" % directory), squeezed(errors))
                self.assertIn(squeezed(reason), squeezed(errors))

    def test_two_targets_given_one_name_fail(self):
        code, _, errors = self.inventory(self.source(hypervisor_dir=self.directory, name_format="guest"))
        self.assertNotEqual(code, 0)
        self.assertIn(squeezed("names targets 1 and 2 both guest"), squeezed(errors))

    def test_reading_it_loads_the_connection_and_binding(self):
        # The controller reads the inventory before it forks its workers:
        # what is loaded then, no worker imports again.
        probe = textwrap.dedent("""
            import json, sys
            from ansible.inventory.manager import InventoryManager
            from ansible.parsing.dataloader import DataLoader
            from ansible.plugins.loader import connection_loader
            InventoryManager(loader=DataLoader(), sources=[sys.argv[1]])
            module = "ansible_collections.qv.guest.plugins.connection.vmcommand"
            channel = sys.modules.get("ansible_collections.qv.guest.plugins.plugin_utils.guest_channel")
            print(json.dumps({
                "connection": module in sys.modules,
                "cached": any(getattr(m, "__name__", "") == module
                              for m in connection_loader._module_cache.values()),
                "binding": "qvcommand" in sys.modules,
                "libraries": len(channel._libraries) if channel else 0}))
        """)
        everything = {"connection": True, "cached": True, "binding": True, "libraries": 1}
        nothing = {"connection": False, "cached": False, "binding": False, "libraries": 0}
        cases = [("qv.guest.targets", self.source(hypervisor_dir=self.directory), everything),
                 # The probe's own baseline: a file naming the host loads nothing.
                 ("an inventory file", self.ini(), nothing)]
        for what, source, expected in cases:
            with self.subTest(what):
                result = subprocess.run([sys.executable, "-c", probe, source], capture_output=True, text=True,
                                        env=self.environment(), stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(json.loads(result.stdout.splitlines()[-1]), expected)

    def ini(self):
        path = os.path.join(self.work, "inventory.ini")
        with open(path, "w") as file:
            file.write("guest1 ansible_host=1 ansible_connection=qv.guest.vmcommand\n")
        return path


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--collections", required=True)
    arguments, rest = parser.parse_known_args()
    COLLECTIONS = os.path.realpath(arguments.collections)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
