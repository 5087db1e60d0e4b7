#!/bin/bash
# The Debian guest under plain QEMU, started as qv-vm-relay's manual page
# shows (its example block run as it stands, not start-vm), then the shared
# checks, the packaged unit's restart of a runner killed mid-run, and a port
# that goes away stopping its runner; then QEMU and the relay are ended and
# nothing of them may be left.
#
# Environment (set by CTest): QV_VMCOMMAND, QV_VM_RELAY, QV_VM_PROBE,
# QV_VM_DEBIAN_IMAGES (made by build-image.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$here/common.sh"
suite_start vm-debian-qemu

# Socket paths are short: a private folder in /tmp rather than the build tree.
dir=$(mktemp -d /tmp/qv-vm-debian.XXXXXX)
export QV_HYPERVISOR_DIR=$dir
console="$dir/console.log"
relay_pid=""
qemu_pid=""
cleanup() {
    [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true
    if [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null; then
        wait_gone "$qemu_pid"
    fi
    rm -rf "$dir"
}
trap cleanup EXIT

# The manual page's example, with the roff escapes taken out.
example=$(sed -n '/qv-example-begin/,/qv-example-end/p' "$root/Packaging/man/qv-vm-relay.h2m" |
    sed '/^\.\(\\"\|nf\|fi\)/d; s/\\-/-/g; s/\\e/\\/g')
[ -n "$example" ] || abort "no example block in qv-vm-relay.h2m"

# The guest's own options: its disk, Debian's kernel booted directly, the
# console to a file.
guest_disk "$dir/disk.qcow2"
guest_options=(-name qv-vm-debian -machine q35 -accel tcg -cpu qemu64 -m 512 -nodefaults -no-user-config
    -display none -nic none -kernel "$images/vmlinuz" -initrd "$images/initrd.img"
    -append "root=/dev/vda console=ttyS0" -drive "file=$dir/disk.qcow2,if=virtio,format=qcow2"
    -serial "file:$console" -qmp "unix:$dir/qmp.sock,server=on,wait=off" -pidfile "$dir/qemu.pid")
# The example names the tools as installed; here they are the tree's.
tools="$dir/bin"
mkdir -p "$tools"
ln -s "$QV_VM_RELAY" "$tools/qv-vm-relay"
ln -s "$QV_VMCOMMAND" "$tools/vmcommand"

echo "== boot as the manual page says"
boot_start=$(date +%s.%N)
PATH="$tools:$PATH"
eval "$example" || abort "the example's commands failed (the ping got no answer?)"
relay_pid=$!
qemu_pid=$(tr -cd '0-9' < "$dir/qemu.pid")
echo "first pong $(seconds_since "$boot_start") s after QEMU's start"

echo "== checks"
common_checks

echo "== a runner killed mid-run"
# The run names its runner (its parent) and that runner's port, so the
# kill cannot miss: whichever port the relay gave it, the killing run is on
# another, since this one holds its port.
timeout 60 "$QV_VMCOMMAND" --no-local --target "$target" run --timeout 8 -- \
    sh -c 'echo $PPID; tr "\0" "\n" < /proc/$PPID/cmdline | grep qv.cmd; sleep 1004 & sleep 1005' \
    > "$dir/victim" 2>&1 &
victim=$!
for _ in $(seq 50); do
    [ "$(wc -l < "$dir/victim")" -ge 2 ] && break
    sleep 0.2
done
old_pid=$(sed -n 1p "$dir/victim")
port_unit="qv-guest-runner@$(sed -n 2p "$dir/victim" | sed 's|.*/||').service"
guest 30 run -- sh -c 'kill -KILL "$1"' sh "$old_pid"
[ "$rc" = 0 ] || fail "killing the runner $old_pid of $port_unit: exit $rc; $err"
rc=0
wait "$victim" || rc=$?
echo "   the host whose runner died ended $rc: $(tail -n 1 "$dir/victim")"
guest_processes "100[0-9]"
[ -z "$out" ] && pass "the dead runner's run left no process" || fail "the dead runner's run left: $out"
guest 30 run -- sh -c "systemctl show -p MainPID --value $port_unit; systemctl show -p NRestarts --value $port_unit"
new_pid=${out%%$'\n'*}
restarts=${out##*$'\n'}
[ "$rc" = 0 ] && [ "$new_pid" != "$old_pid" ] && [ "$new_pid" != 0 ] && [ "$restarts" -ge 1 ] &&
    pass "systemd restarted the runner (pid $old_pid -> $new_pid, $restarts restart)" ||
    fail "the runner after its SIGKILL: exit $rc, '$out'"
# Every port is served again, the dead runner's among them.
rc=0
timeout 300 "$QV_VM_PROBE" many --target "$target" --handles 16 --reattaches 2 > "$dir/many" 2>&1 || rc=$?
[ "$rc" = 0 ] && pass "after the restart every port serves again" ||
    fail "16 handles after the restart: exit $rc: $(tail -n 5 "$dir/many")"

echo "== a port that goes away"
python3 - "$dir/qmp.sock" <<'PYTHON' || fail "QEMU did not unplug port 15"
import json, socket, sys, time
sock = socket.socket(socket.AF_UNIX)
sock.connect(sys.argv[1])
reader = sock.makefile("r")
def ask(command, **arguments):
    sock.sendall(json.dumps({"execute": command, "arguments": arguments}).encode())
    while True:
        reply = json.loads(reader.readline())
        if "return" in reply or "error" in reply:
            return reply
reader.readline()
ask("qmp_capabilities")
reply = ask("device_del", id="qvport15")
sys.exit("error" in reply and reply["error"]["desc"])
PYTHON
state=""
for _ in $(seq 60); do
    guest 30 run -- systemctl is-active qv-guest-runner@qv.cmd.15.service
    state=$out
    [ "$state" = active ] || break
    sleep 0.5
done
guest_processes "/dev/virtio-ports/qv[.]cmd[.]15"
[ "$state" = inactive ] && [ -z "$out" ] && pass "the port's runner stopped with its port" ||
    fail "after port 15 went: its unit is '$state', processes '$out'"

echo "== end"
kill "$relay_pid"
wait "$relay_pid" 2>/dev/null || true
kill "$qemu_pid"
wait_gone "$qemu_pid"
left=$(pgrep -f "$dir" || true)
[ -z "$left" ] && pass "no process of the VM is left" || fail "left running: $(ps -o pid,args -p "$left")"
relay_pid=""
qemu_pid=""

suite_end
