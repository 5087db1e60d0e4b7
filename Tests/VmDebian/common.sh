# Shared by the Debian guest's suites: their start and end, checks of a
# booted guest through vmcommand and the library (qv-vm-probe), and the
# guest's processes.
# shellcheck shell=bash
#
# The caller starts with suite_start, then sets QV_HYPERVISOR_DIR and
# console (the guest's console log, for failures).

failures=0

pass() { echo "ok   $*"; }
fail() { failures=$((failures + 1)); echo "FAIL $*"; }

# What every suite needs before it starts: the tree's programs and the
# image (from CTest's environment), and the tools named after the suite's
# name. Sets suite, target and images; a need not met ends the suite.
suite_start() {
    suite=$1
    shift
    target=1
    local variable tool
    for variable in QV_VMCOMMAND QV_VM_RELAY QV_VM_PROBE QV_VM_DEBIAN_IMAGES; do
        [ -n "${!variable:-}" ] || { echo "$suite: $variable is not set" >&2; exit 1; }
    done
    images=$QV_VM_DEBIAN_IMAGES
    [ -f "$images/root.img" ] || { echo "$suite: no $images/root.img (vm_debian.image makes it)" >&2; exit 1; }
    for tool in "$@"; do
        command -v "$tool" > /dev/null || { echo "$suite: $tool is missing (scripts/install-deps vm-debian)" >&2; exit 1; }
    done
}

# The guest's disk at $1: a copy-on-write overlay, so the image stays as made.
guest_disk() {
    qemu-img create -q -f qcow2 -F raw -b "$images/root.img" "$1"
}

# Waits up to 10 s for process $1 to be gone.
wait_gone() {
    for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
}

# The seconds since $1 (a date +%s.%N), to a tenth.
seconds_since() {
    awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'
}

# The suite's last line, and its exit status.
suite_end() {
    echo "$suite: $failures failed"
    [ "$failures" = 0 ]
}

# Ends the suite at once: the reason, then the console's last lines.
abort() {
    echo "$suite: FATAL: $*" >&2
    if [ -f "${console:-}" ]; then
        echo "$suite: last lines of the guest console:" >&2
        tail -n 40 "$console" | sed 's/^/    /' >&2
    fi
    exit 1
}

# Runs vmcommand against the target; sets out, err and rc. Bounded, so a
# hang fails.
guest() {
    local limit=$1; shift
    local out_file="$QV_HYPERVISOR_DIR/out" err_file="$QV_HYPERVISOR_DIR/err"
    rc=0
    timeout "$limit" "$QV_VMCOMMAND" --no-local --target "$target" "$@" > "$out_file" 2> "$err_file" || rc=$?
    out=$(cat "$out_file")
    err=$(cat "$err_file")
}

# The guest's processes that have $1 (a regular expression) as one of their
# arguments, as pids: one grep over the guest's /proc (it has no procps).
# The pattern is bracketed, so grep's own command line does not match it.
guest_processes() {
    guest 30 run -- sh -c 'grep -l -a -x -z -e "$1" /proc/[0-9]*/cmdline 2>/dev/null | cut -d / -f 3' sh "$1"
}

# Every check of a booted guest with 16 ports that the plain-QEMU and the
# libvirt suites share.
common_checks() {
    local release unit=4242 first second

    guest 30 ping
    [ "$rc" = 0 ] && pass "ping" || fail "ping: exit $rc; $err"

    # A Debian system booted by systemd, whose runner came from our package.
    guest 30 run -- sh -c 'cat /proc/1/comm; uname -n; dpkg-query -W -f "\${Status}\n" qv-guest-runner; readlink -f /proc/$PPID/exe'
    if [ "$rc" = 0 ] && [ "$out" = "systemd
qv-debian
install ok installed
/usr/bin/qv-guest-runner" ]; then
        pass "the guest is the Debian system under systemd with the packaged runner"
    else
        fail "the guest's init, name, package and runner: exit $rc, '$out'; $err"
    fi
    # Under the unit's delegated group the runner holds each run in a group
    # of its own below its own, as its child: no shepherd between them (a
    # runner that cannot use its groups falls back to shepherds and says so
    # only in the journal).
    guest 30 run -- sh -c 'echo "$PPID"; cat /proc/self/cgroup'
    local runner=${out%%$'\n'*} group=${out#*$'\n'}
    case "$group" in
        "0::/system.slice/system-qv\\x2dguest\\x2drunner.slice/qv-guest-runner@qv.cmd."*".service/qv-runner.$runner/run."*)
            pass "a run has a group of its own below its runner's ($group)" ;;
        *) fail "a run's group: exit $rc, parent '$runner', group '$group'; $err" ;;
    esac
    release=$(cat "$images/kernel-release")
    guest 30 run -- uname -r
    [ "$rc" = 0 ] && [ "$out" = "$release" ] && pass "uname -r is the guest's Debian kernel ($out)" ||
        fail "uname -r: exit $rc, '$out' (want '$release')"

    # Exit codes: command, then the exit code vmcommand ends with.
    while IFS='|' read -r command want; do
        guest 30 run -- sh -c "$command"
        [ "$rc" = "$want" ] && pass "exit code $want of '$command'" || fail "'$command' exited $rc, want $want; $err"
    done <<'TABLE'
true|0
exit 3|3
exit 255|255
kill -TERM $$|143
exec /no/such/program|127
TABLE

    # Output streams: the first line is here while the command still runs.
    rc=0
    first=""
    second=""
    while IFS= read -r line; do
        case "$line" in
            first) first=$(date +%s.%N) ;;
            second) second=$(date +%s.%N) ;;
        esac
    done < <(timeout 60 "$QV_VMCOMMAND" --no-local --target "$target" run -- sh -c 'echo first; sleep 3; echo second' || echo "exit $?")
    if [ -n "$first" ] && [ -n "$second" ] &&
        awk -v a="$first" -v b="$second" 'BEGIN { exit !(b - a >= 2.5) }'; then
        pass "output arrives as it is written (the first line 3 s before the second)"
    else
        fail "streamed output: first at '$first', second at '$second'"
    fi
    local blob_bytes=$((4 * 1024 * 1024 + 4321)) guest_sum host_sum host_bytes
    guest 60 run -- sh -c "head -c $blob_bytes /dev/urandom | base64 -w 76 > /tmp/blob && sha256sum < /tmp/blob"
    guest_sum=${out%% *}
    rc=0
    timeout 120 "$QV_VMCOMMAND" --no-local --target "$target" run -- cat /tmp/blob > "$QV_HYPERVISOR_DIR/blob" || rc=$?
    host_sum=$(sha256sum < "$QV_HYPERVISOR_DIR/blob" | cut -d ' ' -f 1)
    host_bytes=$(stat -c %s "$QV_HYPERVISOR_DIR/blob")
    rm -f "$QV_HYPERVISOR_DIR/blob"
    [ "$rc" = 0 ] && [ -n "$guest_sum" ] && [ "$host_sum" = "$guest_sum" ] &&
        pass "$host_bytes bytes of output arrive whole" ||
        fail "cat of the blob: exit $rc, $host_bytes bytes, sha256 $host_sum vs $guest_sum"

    # A run's own timeout: the kill goes out on its handle (vmcommand then
    # ends 124) and leaves nothing of the run in the guest.
    # It names its port's runner first (its parent's command line).
    local port_of='tr "\0" " " < /proc/$PPID/cmdline; echo' killed_port later_rcs="" same_port=0 try
    sleep 0.5
    guest 60 run --timeout 2 -- sh -c "$port_of; sleep 1001 & sleep 1002"
    killed_port=$out
    [ "$rc" = 124 ] && pass "a run killed at its timeout" || fail "run --timeout 2: exit $rc; $err"
    guest_processes "100[0-9]"
    [ -z "$out" ] && pass "the killed run left no process" || fail "the killed run left: $out"
    # The killed run's port runs the next commands as any other (its runner
    # once started them all in the killed run's group, where this guest's
    # kernel kills every child at birth: 137 at once). The relay hands out
    # the first free port, so a run that waits for the port to be free gets
    # it again.
    for try in 1 2 3 4 5; do
        sleep 0.5
        guest 30 run -- sh -c "$port_of; exit 7"
        later_rcs="$later_rcs $rc"
        [ "$out" = "$killed_port" ] && same_port=$((same_port + 1))
    done
    [ "$later_rcs" = " 7 7 7 7 7" ] && [ "$same_port" -ge 2 ] &&
        pass "later runs exit as they should, $same_port of them on the killed run's port" ||
        fail "runs after the kill exited$later_rcs, $same_port on the killed run's port ($killed_port)"

    # A kill from a second handle ends the unit's run on the first.
    timeout 60 "$QV_VMCOMMAND" --no-local --target "$target" --unit "$unit" run -- sleep 1003 \
        > /dev/null 2>&1 &
    local runner=$!
    sleep 2
    guest 30 --unit "$unit" kill
    rc=0
    wait "$runner" || rc=$?
    [ "$rc" = 137 ] && pass "a kill of unit $unit from a second handle ends its run there (137)" ||
        fail "the run of unit $unit after a kill from a second handle: exit $rc"

    # Every port at once, each with its own runs, exit codes and kill; one
    # more attach is refused.
    rc=0
    timeout 300 "$QV_VM_PROBE" many --target "$target" --handles 16 --reattaches 5 > "$QV_HYPERVISOR_DIR/many" 2>&1 || rc=$?
    [ "$rc" = 0 ] && pass "16 handles at once, the 17th refused ($(tail -n 1 "$QV_HYPERVISOR_DIR/many"))" ||
        fail "16 handles at once: exit $rc: $(tail -n 5 "$QV_HYPERVISOR_DIR/many")"
}
