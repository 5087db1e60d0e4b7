# Copyright QV-VMCommand-Native developers
# SPDX-License-Identifier: Apache-2.0
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
name: targets
short_description: The guests a hypervisor directory serves, as hosts
description:
  - Lists the guest endpoints of a hypervisor directory (C(<dir>/<N>.sock),
    a Unix socket for each target N that a host-process guest or a VM
    serves) and makes each one a host that the connection plugin
    C(qv.guest.vmcommand) reaches, so a fleet of guests needs no inventory
    written by hand.
  - Each host gets C(ansible_connection=qv.guest.vmcommand),
    C(ansible_qv_target) (its target number) and
    C(ansible_qv_hypervisor_dir) (the directory listed), and joins C(group).
  - It also loads the connection plugin, the Python binding and its
    libraries in the controller itself while the inventory is read, before
    Ansible forks its workers, so that each worker finds them loaded instead
    of importing them again for every task on every host.
  - A directory that is a symbolic link, owned by another user (but root) or
    writable by group or others is refused, as the library refuses it, since
    whoever can write there can pose as a guest. A directory that does not
    exist yet gives no hosts.
  - A socket whose guest has stopped stays listed until it is removed; its
    host is then UNREACHABLE.
  - The file's name must end in C(qv.yml) or C(qv.yaml)
    (for example C(guests.qv.yml)).
author: QV-VMCommand-Native developers
version_added: 1.0.0
options:
  plugin:
    description: The name of this plugin, so that Ansible picks it for the file.
    required: true
    choices: ['qv.guest.targets']
  hypervisor_dir:
    description:
      - The hypervisor directory to list.
      - Unset, the library's own default applies (C(QV_HYPERVISOR_DIR), else
        C($XDG_RUNTIME_DIR/qv-hypervisor), else C(/tmp/qv-hypervisor-<uid>)).
    type: path
    env:
      - name: QV_HYPERVISOR_DIR
  group:
    description: The group every listed guest joins.
    type: str
    default: qv_guests
  name_format:
    description:
      - Each host's inventory name, a Python format of its target number
        C(target), for example C(vm{target:02d}).
    type: str
    default: 'guest{target}'
  library:
    description:
      - Path of the QV-VMCommand-Native library, set as each host's
        C(ansible_qv_library) and loaded in the controller with the binding.
      - Unset, the connection's own option applies.
    type: path
'''

EXAMPLES = r'''
# guests.qv.yml: every guest of the caller's hypervisor directory
plugin: qv.guest.targets

# vms.qv.yml: the guests of one directory, named vm01, vm02, ...
plugin: qv.guest.targets
hypervisor_dir: /run/qv-hypervisor
group: vms
name_format: 'vm{target:02d}'
'''

import os
import re
import stat

from ansible.errors import AnsibleParserError
from ansible.module_utils._text import to_native, to_text
from ansible.plugins.inventory import BaseInventoryPlugin
from ansible.plugins.loader import connection_loader

CONNECTION = "qv.guest.vmcommand"
FILE_ENDINGS = ("qv.yml", "qv.yaml")
# <N>.sock with N a target number as the library writes it: no sign, no
# leading zero; other names there (a VM's port sockets) are no endpoints.
ENDPOINT = re.compile(r"^([1-9][0-9]*)\.sock$")
TARGET_MOST = 0xFFFFFFFF


def default_hypervisor_dir():
    """The library's own choice when nothing names a directory."""
    named = os.environ.get("QV_HYPERVISOR_DIR")
    if named:
        return named
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime:
        return os.path.join(runtime, "qv-hypervisor")
    return "/tmp/qv-hypervisor-%d" % os.getuid()


def untrusted(directory, info):
    """Why a guest could be faked in directory, or None."""
    if stat.S_ISLNK(info.st_mode):
        return "it is a symbolic link"
    if not stat.S_ISDIR(info.st_mode):
        return "it is not a directory"
    if info.st_uid not in (os.geteuid(), 0):
        return "it is owned by uid %d, not by uid %d or root" % (info.st_uid, os.geteuid())
    if info.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return "its mode %04o lets group or others write there" % stat.S_IMODE(info.st_mode)
    return None


def list_targets(directory):
    """The target numbers directory serves, in order; [] when it is missing."""
    try:
        info = os.lstat(directory)
    except FileNotFoundError:
        return []
    except OSError as error:
        raise AnsibleParserError("qv.guest.targets cannot examine %s: %s" % (directory, to_native(error)))
    why = untrusted(directory, info)
    if why:
        raise AnsibleParserError("qv.guest.targets refuses the hypervisor directory %s: %s" % (directory, why))
    targets = []
    with os.scandir(directory) as entries:
        for entry in entries:
            found = ENDPOINT.match(entry.name)
            if not found or int(found.group(1)) > TARGET_MOST:
                continue
            try:
                if stat.S_ISSOCK(entry.stat(follow_symlinks=False).st_mode):
                    targets.append(int(found.group(1)))
            except OSError:
                continue  # gone since the listing
    return sorted(targets)


def preload(library):
    """Loads the connection, the binding and its libraries in this process.

    The inventory is read in the controller before it forks its workers;
    what is loaded here, each worker has at once. A failure here changes
    nothing: the worker that needs what failed tells it in its task."""
    connection_loader.get(CONNECTION, class_only=True)
    from ansible_collections.qv.guest.plugins.plugin_utils.guest_channel import preload_binding
    preload_binding(library)


class InventoryModule(BaseInventoryPlugin):

    NAME = "qv.guest.targets"

    def verify_file(self, path):
        return super(InventoryModule, self).verify_file(path) and to_text(path).endswith(FILE_ENDINGS)

    def parse(self, inventory, loader, path, cache=True):
        super(InventoryModule, self).parse(inventory, loader, path, cache=cache)
        self._read_config_data(path)
        directory = self.get_option("hypervisor_dir") or default_hypervisor_dir()
        group = self.inventory.add_group(self.get_option("group"))
        name_format = self.get_option("name_format")
        library = self.get_option("library")
        named = {}
        for target in list_targets(directory):
            try:
                name = name_format.format(target=target)
            except (KeyError, IndexError, ValueError) as error:
                raise AnsibleParserError("qv.guest.targets: name_format %r: %s" % (name_format, to_native(error)))
            if name in named:
                raise AnsibleParserError("qv.guest.targets: name_format %r names targets %d and %d both %s"
                                         % (name_format, named[name], target, name))
            named[name] = target
            self.inventory.add_host(name, group=group)
            self.inventory.set_variable(name, "ansible_connection", CONNECTION)
            self.inventory.set_variable(name, "ansible_qv_target", str(target))
            self.inventory.set_variable(name, "ansible_qv_hypervisor_dir", directory)
            if library:
                self.inventory.set_variable(name, "ansible_qv_library", library)
        preload(library)
