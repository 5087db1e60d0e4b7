#!/usr/bin/env python3
# Copyright QV-VMCommand-Native developers
# SPDX-License-Identifier: Apache-2.0
"""Ansible through the connection plugin beside connection: local and ssh.

Each row runs one playbook against each connection in turn, the
connections taking turns iteration by iteration, and prints one JSON result
line per connection: the median time of the playbook's tasks (from the
first task's start to the end of the run, without ansible-playbook's own
start-up), in milliseconds.

  raw      TASKS raw: /bin/true on HOSTS hosts, HOSTS forks
  command  TASKS command: /bin/true (a module) on HOSTS hosts, pipelining on
  copy     copy of a file of BYTES random bytes to one host

qv: host-process guests, one qv-guest-runner per host in a private
hypervisor directory, listed by the collection's inventory plugin
qv.guest.targets as a user of a fleet lists them, which also loads the
connection in the controller before its workers fork (--qv-inventory
static: an inventory file naming each host instead, so that every worker
imports the connection for each task; --qv-inventory both: the two, the
second as qv_static). local: connection: local, the same playbook. ssh:
OpenSSH's server from Debian, started here on a free loopback port with a
throwaway host key and an authorized key in a scratch folder, one address
127.0.0.N per host, ControlPersist on (warmed by the first iteration, whose
master connections the measured ones must find). floor: the raw and command
rows once more with a connection that runs nothing and answers at once
(connection_plugins/qv_bench_floor.py), from a plugin folder, which the
engine imports once before its workers fork, as it does local and ssh (a
collection's connection it imports in each worker, for each task): what
the engine itself takes for the tasks, which no connection can go below.

Every connection runs its tasks in an ordinary environment: the
interpreter's switches PYTHONUNBUFFERED and PYTHONDONTWRITEBYTECODE of the
calling shell reach neither the controller nor the guests (an ssh session
never has them). Unbuffered, a pipelined module's interpreter reads its
program from standard input one byte at a time, some 140,000 reads for a
command task, which cost local's modules and our guests' (not ssh's)
hundreds of milliseconds a task.

A row the binding cannot run (command and copy need its byte-exact runs and
transfers) or a missing ansible-playbook or sshd prints skipped lines.
"""

import argparse
import json
import os
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "Integrations", "ansible", "tests"))
from harness import controller_environment, guest_capabilities, hypervisor_directory  # noqa: E402
from run_suite import Runners  # noqa: E402

ROWS = ("raw", "command", "copy")
CONNECTIONS = {"raw": ("qv", "local", "ssh", "floor"), "command": ("qv", "local", "ssh", "floor"),
               "copy": ("qv", "ssh")}
NEEDS = {"raw": (), "command": ("binary", "transfers"), "copy": ("binary", "transfers")}
SSHD, SSH, SSH_KEYGEN = "/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"
# Debian's sshd_config serves sftp, which Ansible's ssh copies files with;
# without it they fall back to a dd through the session.
SFTP_SERVER = "/usr/lib/openssh/sftp-server"
# sshd refuses to start without its privilege separation folder.
PRIVSEP_DIR = "/run/sshd"
START_SECONDS = 10
# ssh's control sockets are <dir>/<40 hex digits>; sun_path holds 107 bytes.
CONTROL_DIR_MOST = 107 - 41 - len("/cp.XXXXXXXX")
# The calling shell's interpreter switches that no task should inherit.
INTERPRETER_SWITCHES = ("PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE")


def ordinary(environment):
    """environment without INTERPRETER_SWITCHES."""
    return {name: value for name, value in environment.items() if name not in INTERPRETER_SWITCHES}


def result_line(name, **fields):
    print(json.dumps(dict(name=name, **fields)), flush=True)


def skipped(row, reason):
    for connection in CONNECTIONS[row]:
        result_line("ansible.%s.%s" % (row, connection), skipped=reason)
    print("skipped ansible.%s: %s" % (row, reason), file=sys.stderr)


def latency_line(name, seconds, **extra):
    ordered = sorted(seconds)
    p99 = ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]
    result_line(name, kind="latency", unit="ms", median=round(statistics.median(ordered) * 1e3, 3),
                p99=round(p99 * 1e3, 3), n=len(ordered), **extra)


class LoopbackSsh:
    """A private sshd on 127.0.0.1 to 127.0.0.HOSTS at a free port."""

    def __init__(self, hosts):
        self.directory = tempfile.mkdtemp(prefix="qv-bench-ansible-ssh.")
        self.control_dir = os.path.join(self.directory, "cp")
        os.makedirs(self.control_dir)
        self.user = pwd.getpwuid(os.geteuid()).pw_name
        self.port = self._free_port()
        self.hosts = ["127.0.0.%d" % n for n in range(1, hosts + 1)]
        d = self.directory
        for key in ("host_key", "user_key"):
            subprocess.run([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, key)], check=True)
        shutil.copy(os.path.join(d, "user_key.pub"), os.path.join(d, "authorized_keys"))
        lines = ["Port %d" % self.port] + ["ListenAddress %s" % host for host in self.hosts] + [
            "HostKey %s/host_key" % d, "PidFile %s/sshd.pid" % d,
            "AuthorizedKeysFile %s/authorized_keys" % d, "AllowUsers %s" % self.user,
            "PermitRootLogin prohibit-password", "PasswordAuthentication no",
            "KbdInteractiveAuthentication no", "UsePAM no", "StrictModes no", "PrintMotd no",
            # Every fork's first connection comes at once.
            "MaxStartups 256", "MaxSessions 256", "LogLevel ERROR"]
        if os.access(SFTP_SERVER, os.X_OK):
            lines.append("Subsystem sftp %s" % SFTP_SERVER)
        with open(os.path.join(d, "sshd_config"), "w") as file:
            file.write("\n".join(lines) + "\n")
        if os.geteuid() == 0 and not os.path.isdir(PRIVSEP_DIR):
            os.makedirs(PRIVSEP_DIR, mode=0o755)
        command = [SSHD, "-D", "-e", "-f", os.path.join(d, "sshd_config")]
        isolated = self._isolation()
        if isolated:
            command = isolated + command
        else:
            print("bench_ansible: cannot give sshd a private /etc/passwd; the ssh figures include %s's "
                  "shell start-up files" % self.user, file=sys.stderr)
        self.log = open(os.path.join(d, "sshd.log"), "w")
        self.sshd = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + START_SECONDS
        while not os.path.exists(os.path.join(d, "sshd.pid")):
            if self.sshd.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise SystemExit("bench_ansible: the private sshd did not start:\n"
                                 + open(os.path.join(d, "sshd.log")).read())
            time.sleep(0.01)

    @staticmethod
    def _free_port():
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            return probe.getsockname()[1]

    def _isolation(self):
        """As root: sshd in a mount namespace of its own whose /etc/passwd
        names the scratch folder as this user's home, so a session's shell
        reads none of the machine's start-up files (a ~/.bashrc costs more
        than ssh itself). None where that cannot be had."""
        if os.geteuid() != 0 or not shutil.which("unshare"):
            return None
        copy = os.path.join(self.directory, "passwd")
        with open("/etc/passwd") as source, open(copy, "w") as out:
            for line in source:
                fields = line.rstrip("\n").split(":")
                if len(fields) == 7 and fields[0] == self.user:
                    fields[5] = self.directory
                out.write(":".join(fields) + "\n")
        prefix = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                  'mount --bind "$0" /etc/passwd && exec "$@"', copy]
        probe = subprocess.run(prefix + ["/bin/true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return prefix if probe.returncode == 0 else None

    def inventory_vars(self):
        d = self.directory
        common = ("-F /dev/null -o IdentitiesOnly=yes -o UserKnownHostsFile=%s/known_hosts "
                  "-o StrictHostKeyChecking=no -o LogLevel=ERROR" % d)
        return ["ansible_connection=ssh", "ansible_port=%d" % self.port, "ansible_user=%s" % self.user,
                "ansible_ssh_private_key_file=%s/user_key" % d,
                "ansible_ssh_common_args='%s'" % common,
                # Connection sharing, without ssh_args' default compression.
                "ansible_ssh_args='-o ControlMaster=auto -o ControlPersist=600s'"]

    def masters(self):
        """How many master connections are up (their control sockets)."""
        return len(os.listdir(self.control_dir))

    def stop(self):
        for name in os.listdir(self.control_dir):
            subprocess.run([SSH, "-o", "ControlPath=" + os.path.join(self.control_dir, name), "-O", "exit", "x"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.sshd.poll() is None:
            self.sshd.send_signal(signal.SIGTERM)
            self.sshd.wait(timeout=10)
        self.log.close()
        shutil.rmtree(self.directory, ignore_errors=True)


def write_playbook(path, row, tasks, hosts):
    if row == "copy":
        body = ["    - copy:", "        src: \"{{ source }}\"", "        dest: \"{{ destination }}\""]
    else:
        action = "raw: /bin/true" if row == "raw" else "command: /bin/true"
        body = ["    - %s" % action] * tasks
    with open(path, "w") as file:
        # The first hosts of the inventory: every guest serves in the one
        # hypervisor directory, which the inventory plugin lists whole.
        pattern = "all[0:%d]" % (hosts - 1)
        file.write("\n".join(["- hosts: %s" % pattern, "  gather_facts: false", "  tasks:"] + body) + "\n")


def row_connections(row, qv_inventory):
    """The row's connections; qv_static beside qv when both inventories run."""
    connections = list(CONNECTIONS[row])
    if qv_inventory == "both":
        connections.insert(connections.index("qv") + 1, "qv_static")
    return connections


def write_inventory(path, connection, hosts, work, ssh, extra, listed=None):
    """The inventory file's path; with listed (a hypervisor directory), the
    hosts come from qv.guest.targets and the file only sets their variables."""
    if connection == "qv" and listed:
        lines = []
        common = []
    elif connection in ("qv", "qv_static"):
        lines = ["guest%02d ansible_host=%d" % (n, n) for n in range(1, hosts + 1)]
        common = ["ansible_connection=qv.guest.vmcommand"]
    elif connection == "local":
        lines = ["local%02d" % n for n in range(1, hosts + 1)]
        common = ["ansible_connection=local"]
    elif connection == "floor":
        lines = ["floor%02d" % n for n in range(1, hosts + 1)]
        common = ["ansible_connection=qv_bench_floor"]
    else:
        lines = ["ssh%02d ansible_host=%s" % (n, host) for n, host in enumerate(ssh.hosts[:hosts], 1)]
        common = ssh.inventory_vars()
    common += ["ansible_python_interpreter=/usr/bin/python3",
               "ansible_remote_tmp=%s/remote-tmp/%s/{{ inventory_hostname }}" % (work, connection)]
    with open(path, "w") as file:
        file.write("\n".join(["[all]"] + lines + ["[all:vars]"] + common + extra) + "\n")
    if connection != "qv" or not listed:
        return path
    targets = os.path.join(os.path.dirname(path), "guests.qv.yml")
    with open(targets, "w") as file:
        file.write("plugin: qv.guest.targets\nhypervisor_dir: %s\n" % listed)
    return targets + "," + path


def run_row(row, arguments, runners, ssh, work):
    """Returns {connection: [seconds of the tasks, per measured iteration]}."""
    hosts = 1 if row == "copy" else arguments.hosts
    tasks = arguments.tasks or {"raw": 50, "command": 20, "copy": 1}[row]
    folder = os.path.join(work, row)
    os.makedirs(folder)
    playbook = os.path.join(folder, "playbook.yml")
    write_playbook(playbook, row, tasks, hosts)
    source = os.path.join(folder, "source.bin")
    if row == "copy":
        with open(source, "wb") as file:
            for _ in range(arguments.bytes >> 20):
                file.write(os.urandom(1 << 20))
            file.write(os.urandom(arguments.bytes & ((1 << 20) - 1)))
    environments = {}
    destinations = {}
    connections = [c for c in row_connections(row, arguments.qv_inventory) if c != "ssh" or ssh is not None]
    for connection in connections:
        place = os.path.join(folder, connection)
        os.makedirs(place)
        extra = []
        if row == "copy":
            destinations[connection] = os.path.join(place, "copied.bin")
            extra = ["source=%s" % source, "destination=%s" % destinations[connection]]
        listed = runners.directory if arguments.qv_inventory != "static" else None
        inventory = write_inventory(os.path.join(place, "inventory.ini"), connection, hosts, place, ssh, extra,
                                    listed)
        environment = ordinary(controller_environment(place, arguments.collections, inventory, hosts))
        environment.update(
            QV_HYPERVISOR_DIR=runners.directory,
            ANSIBLE_CALLBACK_PLUGINS=os.path.join(HERE, "callbacks"),
            ANSIBLE_CONNECTION_PLUGINS=os.path.join(HERE, "connection_plugins"),
            ANSIBLE_CALLBACKS_ENABLED="qv_bench_timer",
            ANSIBLE_HOST_KEY_CHECKING="False",
            ANSIBLE_PIPELINING="True" if row == "command" else "False",
            QV_BENCH_TIMES=os.path.join(place, "times"))
        if ssh is not None:
            environment["ANSIBLE_SSH_CONTROL_PATH_DIR"] = ssh.control_dir
        environments[connection] = environment

    samples = {connection: [] for connection in connections}
    for iteration in range(arguments.warmup + arguments.iterations):
        for connection in connections:
            environment = environments[connection]
            if connection in destinations and os.path.exists(destinations[connection]):
                os.remove(destinations[connection])
            with open(os.path.join(folder, connection, "ansible.log"), "a") as log:
                result = subprocess.run(["ansible-playbook", playbook], env=environment,
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            if result.returncode != 0:
                raise SystemExit("bench_ansible: the %s playbook failed over %s; see %s"
                                 % (row, connection, os.path.join(folder, connection, "ansible.log")))
            if connection in destinations and os.path.getsize(destinations[connection]) != arguments.bytes:
                raise SystemExit("bench_ansible: the copy over %s is not whole" % connection)
            with open(environment["QV_BENCH_TIMES"]) as file:
                first, end = (float(word) for word in file.read().split())
            if iteration >= arguments.warmup:
                samples[connection].append(end - first)
            if connection == "ssh" and ssh.masters() < hosts:
                raise SystemExit("bench_ansible: ssh kept %d master connections for %d hosts; "
                                 "ControlPersist did not hold" % (ssh.masters(), hosts))
    return samples


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rows", nargs="+", choices=ROWS)
    parser.add_argument("--runner", required=True, help="qv-guest-runner")
    parser.add_argument("--collections", required=True, help="the collections path holding qv.guest")
    parser.add_argument("--work", required=True, help="a folder for this run (emptied)")
    parser.add_argument("--iterations", type=int, default=2)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--hosts", type=int, default=16)
    parser.add_argument("--tasks", type=int, default=0, help="tasks a playbook (default: 50 raw, 20 command)")
    parser.add_argument("--bytes", type=int, default=100 << 20, help="the copied file's size")
    parser.add_argument("--qv-inventory", choices=("targets", "static", "both"), default="targets",
                        help="qv's hosts from the inventory plugin qv.guest.targets, or from a file")
    arguments = parser.parse_args()

    rows = list(dict.fromkeys(arguments.rows))
    if not shutil.which("ansible-playbook"):
        for row in rows:
            skipped(row, "ansible-playbook is not installed (Debian package ansible-core)")
        return 0
    capabilities = guest_capabilities()
    runnable = []
    for row in rows:
        missing = [need for need in NEEDS[row] if not capabilities[need]]
        if missing:
            skipped(row, "the qvcommand binding lacks %s (put, get, byte-exact runs)" % ", ".join(missing))
        else:
            runnable.append(row)
    if not runnable:
        return 0

    shutil.rmtree(arguments.work, ignore_errors=True)
    os.makedirs(arguments.work)
    work = os.path.realpath(arguments.work)
    directory = hypervisor_directory(work)
    guest_home = os.path.join(work, "guest-home")
    os.makedirs(guest_home)
    runners = Runners(arguments.runner, directory,
                      ordinary(dict(os.environ, QV_HYPERVISOR_DIR=directory, HOME=guest_home)))
    ssh = None
    ssh_missing = [tool for tool in (SSHD, SSH, SSH_KEYGEN) if not os.access(tool, os.X_OK)]
    try:
        targets = range(1, arguments.hosts + 1)
        for target in targets:
            runners.start(target)
        runners.wait_serving(targets)
        if not ssh_missing:
            ssh = LoopbackSsh(arguments.hosts)
        for row in runnable:
            samples = run_row(row, arguments, runners, ssh, work)
            extra = {"bytes": arguments.bytes} if row == "copy" else {}
            for connection in row_connections(row, arguments.qv_inventory):
                name = "ansible.%s.%s" % (row, connection)
                if connection not in samples:
                    result_line(name, skipped="%s is not installed (Debian packages openssh-server, "
                                              "openssh-client)" % ", ".join(ssh_missing))
                else:
                    latency_line(name, samples[connection], **extra)
    finally:
        if ssh is not None:
            ssh.stop()
        runners.stop()
        if not directory.startswith(work):
            shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
