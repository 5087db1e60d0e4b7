# Shared by start-vm and stop-vm: where a VM target's files live.
# shellcheck shell=bash

vm_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# The hypervisor directory, by the same rule as the platform's device.
vm_hypervisor_dir() {
    if [ -n "${QV_HYPERVISOR_DIR:-}" ]; then
        echo "$QV_HYPERVISOR_DIR"
    elif [ -n "${XDG_RUNTIME_DIR:-}" ]; then
        echo "$XDG_RUNTIME_DIR/qv-hypervisor"
    else
        echo "/tmp/qv-hypervisor-$(id -u)"
    fi
}

# Sets vm_target, vm_dir and the paths of the target's files from TARGET [DIR].
vm_paths() {
    vm_target=${1:-}
    case "$vm_target" in
        ''|*[!0-9]*) echo "${0##*/}: TARGET must be an unsigned decimal number" >&2; exit 2 ;;
    esac
    # The device formats the target as an unsigned 32-bit decimal.
    if [ "${#vm_target}" -gt 10 ] || [ "$vm_target" -gt 4294967295 ]; then
        echo "${0##*/}: TARGET must fit in 32 bits" >&2; exit 2
    fi
    vm_target=$((10#$vm_target))
    vm_dir=${2:-$(vm_hypervisor_dir)}
    vm_socket="$vm_dir/$vm_target.sock"
    vm_pidfile="$vm_dir/$vm_target.vm.pid"
    vm_qmp_socket="$vm_dir/$vm_target.qmp.sock"
    vm_relay_pidfile="$vm_dir/$vm_target.relay.pid"
    vm_watch_pidfile="$vm_dir/$vm_target.watch.pid"
    vm_relay_log="$vm_dir/$vm_target.relay.log"
    vm_console="$vm_dir/$vm_target.console.log"
}

# QEMU's sockets for the target's ports 0 to $1 - 1, into the array
# vm_port_sockets (no subshell: under a boot's clock each fork counts).
vm_list_port_sockets() {
    local port
    vm_port_sockets=()
    for ((port = 0; port < $1; port++)); do
        vm_port_sockets+=("$vm_dir/$vm_target.port.$port.sock")
    done
}

# Everything of the target that start-vm makes and stop-vm removes, but the
# logs.
vm_remove_files() {
    rm -f "$vm_pidfile" "$vm_socket" "$vm_qmp_socket" "$vm_relay_pidfile" "$vm_watch_pidfile" \
        "$vm_dir/$vm_target".port.*.sock "$vm_dir/$vm_target".raw.*.sock
}

# Makes the hypervisor directory if it is not there (mode 0700) and refuses
# it as the platform's device does: whoever can create a socket there can
# pose as the guest. A real directory, not a symbolic link, owned by this
# user or root, writable by no one else.
vm_trusted_dir() {
    local owner mode
    if [ ! -e "$vm_dir" ] && [ ! -L "$vm_dir" ]; then
        mkdir -m 700 "$vm_dir" || return 1
    fi
    if [ -L "$vm_dir" ] || [ ! -d "$vm_dir" ]; then
        echo "${0##*/}: $vm_dir is not a real directory" >&2; return 1
    fi
    read -r owner mode < <(stat -c '%u %a' "$vm_dir")
    if [ "$owner" != "$(id -u)" ] && [ "$owner" != 0 ]; then
        echo "${0##*/}: $vm_dir belongs to uid $owner, not to this user or root" >&2; return 1
    fi
    if (( (8#$mode & 8#022) != 0 )); then
        echo "${0##*/}: $vm_dir has unsafe permissions ($mode): others may write to it" >&2; return 1
    fi
}

# Prints the pid in pidfile $1 if that process runs and names $2 among its
# arguments (a recycled pid belongs to some other program), else nothing.
vm_pid_of() {
    local pid
    [ -f "$1" ] || return 0
    pid=$(tr -cd '0-9' < "$1")
    [ -n "$pid" ] || return 0
    if { tr '\0' '\n' < "/proc/$pid/cmdline"; } 2>/dev/null | grep -qxF "$2"; then
        echo "$pid"
    fi
}

# The target's QEMU, its relay and the watch that ends one when the other
# ends.
vm_running_pid() { vm_pid_of "$vm_pidfile" "$vm_pidfile"; }
vm_relay_pid() { vm_pid_of "$vm_relay_pidfile" "$vm_socket"; }
vm_watch_pid() { vm_pid_of "$vm_watch_pidfile" "$vm_watch_pidfile"; }

# Whether pid $1 still runs. One that has exited but is not yet reaped (a
# zombie: QEMU, the relay and the watch are orphans, reaped by whatever
# init the machine has, which may take seconds) has ended.
vm_process_runs() {
    local stat
    kill -0 "$1" 2>/dev/null || return 1
    read -r stat < "/proc/$1/stat" 2>/dev/null || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# Sends SIGTERM to pid $1 and waits up to 10 s for it to end, then SIGKILL.
# Polls every 10 ms: each of them ends within a few.
vm_end_process() {
    local pid=$1 tries
    kill -TERM "$pid" 2>/dev/null || true
    for ((tries = 0; tries < 1000; tries++)); do
        vm_process_runs "$pid" || return 0
        sleep 0.01
    done
    kill -KILL "$pid" 2>/dev/null || true
    for ((tries = 0; tries < 1000; tries++)); do
        vm_process_runs "$pid" || return 0
        sleep 0.01
    done
}

# Prints the program NAME: the path in SETTING if given, else the first of
# build/vmhost/bin/NAME and build/vmhost/USUAL that exists, else the newest
# NAME under build/ (nothing when there is none).
vm_find_program() {
    local setting=$1 name=$2 usual=$3 candidate
    if [ -n "$setting" ]; then
        echo "$setting"; return
    fi
    for candidate in "$vm_root/build/vmhost/bin/$name" "$vm_root/build/vmhost/$usual"; do
        if [ -x "$candidate" ]; then
            echo "$candidate"; return
        fi
    done
    find "$vm_root/build" -type f -name "$name" -perm -u+x -printf '%T@ %p\n' 2>/dev/null |
        sort -rn | head -n 1 | cut -d ' ' -f 2-
}
