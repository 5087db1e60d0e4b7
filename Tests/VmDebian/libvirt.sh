#!/bin/bash
# The Debian guest under libvirt: a libvirtd of this suite's own, the domain
# of Packaging/libvirt/qv-guest-domain.xml defined from the image with
# `virsh define` and started with `virsh start`, the relay serving the
# domain's channel sockets; then the shared checks, `virsh destroy` and
# `undefine`, and nothing may be left: no domain, no process, no mount.
#
# The libvirtd is a session daemon (qemu:///session) of a throwaway uid, all
# of its sockets, configuration and state in this suite's folder, so that it
# shares nothing with a system libvirtd this machine may run, nor with
# another run of this suite. libvirt looks its user up by uid, so a passwd
# entry for the uid is given through nss_wrapper (no account is made).
#
# Environment (set by CTest): QV_VMCOMMAND, QV_VM_RELAY, QV_VM_PROBE,
# QV_VM_DEBIAN_IMAGES (made by build-image.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$here/common.sh"
suite_start vm-debian-libvirt libvirtd virsh qemu-img
nss_wrapper=$(ls /usr/lib/*/libnss_wrapper.so 2> /dev/null | head -n 1 || true)
[ -n "$nss_wrapper" ] || { echo "$suite: libnss_wrapper.so is missing (scripts/install-deps vm-debian)" >&2; exit 1; }

# A uid of its own, above the ones accounts get, drawn per run.
uid=$((200000 + $$ % 100000))
domain="qv-vm-debian-$$"
# Socket paths are short: private folders in /tmp rather than the build tree.
dir=$(mktemp -d /tmp/qv-vm-libvirt.XXXXXX)      # the relay's, root's (0700)
lv=$(mktemp -d /tmp/qv-vm-libvirtd.XXXXXX)      # libvirtd's and QEMU's, the uid's
export QV_HYPERVISOR_DIR=$dir
console="$lv/console.log"
mkdir -p "$lv"/{home,run,config,cache,data,channels}
printf 'qv-libvirt:x:%s:%s:qv libvirt suite:%s:/bin/false\n' "$uid" "$uid" "$lv/home" > "$lv/passwd"
printf 'qv-libvirt:x:%s:\n' "$uid" > "$lv/group"
# QEMU's own output to a file rather than through a virtlogd of the uid.
mkdir -p "$lv/config/libvirt"
echo 'stdio_handler = "file"' > "$lv/config/libvirt/qemu.conf"
guest_disk "$lv/disk.qcow2"
: > "$console"
chown -R "$uid:$uid" "$lv"
chmod 0700 "$lv"
chmod a+r "$images/root.img" "$images/vmlinuz" "$images/initrd.img"

# A command as the uid, in an environment that holds only the suite's
# folders; each program execs the next, so a background one's $! is it.
as_uid=(setpriv --reuid="$uid" --regid="$uid" --clear-groups
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$lv/home" USER=qv-libvirt
    XDG_RUNTIME_DIR="$lv/run" XDG_CONFIG_HOME="$lv/config" XDG_CACHE_HOME="$lv/cache"
    XDG_DATA_HOME="$lv/data" LD_PRELOAD="$nss_wrapper" NSS_WRAPPER_PASSWD="$lv/passwd"
    NSS_WRAPPER_GROUP="$lv/group")
as_uid() { "${as_uid[@]}" "$@"; }
virsh_() { as_uid virsh --quiet -c qemu:///session "$@"; }

libvirtd_pid=""
relay_pid=""
cleanup() {
    [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true
    if [ -n "$libvirtd_pid" ]; then
        virsh_ destroy "$domain" > /dev/null 2>&1 || true
        virsh_ undefine "$domain" > /dev/null 2>&1 || true
        kill "$libvirtd_pid" 2>/dev/null || true
        wait_gone "$libvirtd_pid"
    fi
    # Whatever still runs as the uid is this suite's.
    pkill -KILL -U "$uid" 2>/dev/null || true
    rm -rf "$dir" "$lv"
}
trap cleanup EXIT

echo "== libvirtd of its own"
"${as_uid[@]}" libvirtd > "$lv/libvirtd.log" 2>&1 &
libvirtd_pid=$!
for _ in $(seq 100); do
    [ -S "$lv/run/libvirt/libvirt-sock" ] && break
    kill -0 "$libvirtd_pid" 2>/dev/null || abort "libvirtd ended: $(tail -n 5 "$lv/libvirtd.log")"
    sleep 0.1
done
virsh_ version > /dev/null || abort "virsh does not reach the suite's libvirtd: $(tail -n 5 "$lv/libvirtd.log")"

echo "== virsh define and start"
sed -e "s|@NAME@|$domain|" -e "s|@KERNEL@|$images/vmlinuz|" -e "s|@INITRD@|$images/initrd.img|" \
    -e "s|@DISK@|$lv/disk.qcow2|" -e "s|@CONSOLE@|$console|" -e "s|@CHANNELS@|$lv/channels|g" \
    "$root/Packaging/libvirt/qv-guest-domain.xml" > "$lv/domain.xml"
virsh_ define "$lv/domain.xml" > /dev/null || abort "virsh define failed"
boot_start=$(date +%s.%N)
virsh_ start "$domain" > /dev/null || abort "virsh start failed: $(tail -n 5 "$lv/libvirtd.log")"
# libvirt's QEMU serves the channel sockets once it runs.
ports=()
for n in $(seq 0 15); do
    ports+=(--port "$lv/channels/1.port.$n.sock")
done
for _ in $(seq 100); do
    [ -S "$lv/channels/1.port.15.sock" ] && break
    sleep 0.1
done
"$QV_VM_RELAY" --listen "$dir/1.sock" --target "$target" "${ports[@]}" > "$dir/relay.log" 2>&1 &
relay_pid=$!
guest 150 ping --wait 120
[ "$rc" = 0 ] || abort "no pong through the libvirt domain's channels: exit $rc; $err"
echo "first pong $(seconds_since "$boot_start") s after virsh start"

echo "== checks"
common_checks

echo "== virsh destroy and undefine"
kill "$relay_pid"
wait "$relay_pid" 2>/dev/null || true
relay_pid=""
virsh_ destroy "$domain" > /dev/null && pass "virsh destroy" || fail "virsh destroy"
virsh_ undefine "$domain" > /dev/null && pass "virsh undefine" || fail "virsh undefine"
left_domains=$(virsh_ list --all --name | grep -c . || true)
[ "$left_domains" = 0 ] && pass "no domain is left" || fail "domains left: $(virsh_ list --all --name)"
kill "$libvirtd_pid"
wait_gone "$libvirtd_pid"
libvirtd_pid=""
left=$(pgrep -U "$uid" || true; pgrep -f "$lv" || true; pgrep -f "$dir" || true)
[ -z "$left" ] && pass "no process of the domain or libvirtd is left" ||
    fail "left running: $(ps -o pid,user,args -p "$(echo $left | tr ' ' ',')")"
mounts=$(grep -c -e "$lv" -e "$dir" /proc/self/mounts || true)
[ "$mounts" = 0 ] && pass "no mount is left" || fail "mounts left: $(grep -e "$lv" -e "$dir" /proc/self/mounts)"

suite_end
