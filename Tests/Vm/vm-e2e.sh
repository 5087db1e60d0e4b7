#!/bin/bash
# End to end in a QEMU guest: builds the guest from Debian's packages with this
# tree's static qv-guest-runner, boots it once, drives it through vmcommand and
# the library (qv-vm-probe), stops it and checks that nothing is left.
# A boot that fails or times out fails the test with the console log's tail.
#
# Environment (set by CTest): QV_VMCOMMAND, QV_GUEST_RUNNER, QV_VM_PROBE,
# QV_VM_WORK (scratch folder for the guest images).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
vm_scripts="$root/scripts/vm"

for variable in QV_VMCOMMAND QV_GUEST_RUNNER QV_VM_PROBE QV_VM_WORK; do
    [ -n "${!variable:-}" ] || { echo "vm-e2e: $variable is not set" >&2; exit 1; }
done
command -v qemu-system-x86_64 > /dev/null ||
    { echo "vm-e2e: qemu-system-x86_64 is missing (scripts/deps/vm.txt)" >&2; exit 1; }

target=1
ports=16
# Socket paths are short: a private folder in /tmp rather than the build tree.
hypervisor_dir=$(mktemp -d /tmp/qv-vm-e2e.XXXXXX)
export QV_HYPERVISOR_DIR=$hypervisor_dir
images="$QV_VM_WORK/images"
console="$hypervisor_dir/$target.console.log"
failures=0
checks=0

cleanup() {
    "$vm_scripts/stop-vm" "$target" "$hypervisor_dir" > /dev/null 2>&1 || true
    rm -rf "$hypervisor_dir"
}
trap cleanup EXIT

# Stops the VM and fails the test: the reason, then the console's last lines.
abort() {
    echo "vm-e2e: FATAL: $*" >&2
    if [ -f "$console" ]; then
        echo "vm-e2e: last lines of the guest console:" >&2
        tail -n 40 "$console" | sed 's/^/    /' >&2
    fi
    exit 1
}

pass() { checks=$((checks + 1)); echo "ok   $*"; }
fail() { checks=$((checks + 1)); failures=$((failures + 1)); echo "FAIL $*"; }

vmc() { "$QV_VMCOMMAND" --no-local --target "$target" "$@"; }

# Whether process $1 has ended; a zombie has (the machine's init reaps it
# when it will).
ended() { [ ! -e "/proc/$1" ] || [ "$(sed 's/.*) //' "/proc/$1/stat" 2> /dev/null | cut -d ' ' -f 1)" = Z ]; }

# Runs a command in the guest; sets out, err and rc. Bounded, so a hang fails.
guest() {
    local limit=$1; shift
    local out_file="$hypervisor_dir/out" err_file="$hypervisor_dir/err"
    rc=0
    timeout "$limit" "$QV_VMCOMMAND" --no-local --target "$target" "$@" > "$out_file" 2> "$err_file" || rc=$?
    out=$(cat "$out_file")
    err=$(cat "$err_file")
}

echo "== guest image"
mkdir -p "$QV_VM_WORK"
"$vm_scripts/make-guest" --runner "$QV_GUEST_RUNNER" --out "$images" || abort "make-guest failed"
guest_release=$(cat "$images/kernel-release")

echo "== boot"
boot_start=$(date +%s.%N)
# A fresh image has no saved state: this is a real boot, which saves one.
QV_VM_IMAGES=$images QV_VMCOMMAND=$QV_VMCOMMAND QV_VM_BOOT_SECONDS=${QV_VM_BOOT_SECONDS:-240} \
    "$vm_scripts/start-vm" --ports "$ports" "$target" "$hypervisor_dir" || abort "the VM did not boot"
qemu_pid=$(tr -cd '0-9' < "$hypervisor_dir/$target.vm.pid")
echo "booted in $(awk -v a="$boot_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s (qemu pid $qemu_pid)"

echo "== commands"
guest 60 run -- uname -r
if [ "$rc" = 0 ] && [ "$out" = "$guest_release" ]; then
    pass "uname -r prints the guest kernel's release ($out)"
else
    fail "uname -r: exit $rc, '$out' (want '$guest_release'); $err"
fi
guest 60 run -- uname -n
if [ "$rc" = 0 ] && [ "$out" = qv-guest ] && [ "$(uname -n)" != qv-guest ]; then
    pass "uname -n names the guest, not this host"
else
    fail "uname -n: exit $rc, '$out'; $err"
fi

# Exit codes: command, then the exit code vmcommand must end with.
while IFS='|' read -r command want; do
    # shellcheck disable=SC2086 # each row is one argument vector
    guest 60 run -- sh -c "$command"
    if [ "$rc" = "$want" ]; then pass "exit code $want of '$command'"; else fail "'$command' exited $rc, want $want; $err"; fi
done <<'EOF'
true|0
exit 3|3
exit 255|255
kill -TERM $$|143
exec /no/such/program|127
EOF

echo "== output"
blob_bytes=$((6 * 1024 * 1024 + 12345))
guest 120 run -- sh -c "head -c $blob_bytes /dev/urandom | tr '\\000' '\\001' > /tmp/blob && sha256sum < /tmp/blob"
guest_sum=${out%% *}
[ "$rc" = 0 ] && [ -n "$guest_sum" ] || fail "making the blob in the guest: exit $rc; $err"
rc=0
timeout 120 "$QV_VMCOMMAND" --no-local --target "$target" run -- cat /tmp/blob > "$hypervisor_dir/blob" || rc=$?
host_sum=$(sha256sum < "$hypervisor_dir/blob" | cut -d ' ' -f 1)
host_bytes=$(stat -c %s "$hypervisor_dir/blob")
if [ "$rc" = 0 ] && [ "$host_bytes" = "$blob_bytes" ] && [ "$host_sum" = "$guest_sum" ]; then
    pass "$host_bytes bytes of output arrive whole (sha256 $host_sum)"
else
    fail "cat of the blob: exit $rc, $host_bytes of $blob_bytes bytes, sha256 $host_sum vs $guest_sum"
fi
rm -f "$hypervisor_dir/blob"

# Output is text to the callback: binary data travels as base64.
binary_bytes=$((1024 * 1024))
guest 60 run -- sh -c "head -c $binary_bytes /dev/urandom > /tmp/binary && md5sum < /tmp/binary"
guest_md5=${out%% *}
[ "$rc" = 0 ] && [ -n "$guest_md5" ] || fail "making the binary file in the guest: exit $rc; $err"
rc=0
timeout 120 "$QV_VMCOMMAND" --no-local --target "$target" run -- base64 /tmp/binary > "$hypervisor_dir/binary.b64" || rc=$?
host_md5=$(base64 -d < "$hypervisor_dir/binary.b64" | md5sum | cut -d ' ' -f 1)
if [ "$rc" = 0 ] && [ "$host_md5" = "$guest_md5" ]; then
    pass "$binary_bytes random bytes through base64 decode to the guest's md5 ($host_md5)"
else
    fail "base64 of the binary file: exit $rc, md5 $host_md5 here vs $guest_md5 in the guest"
fi
rm -f "$hypervisor_dir/binary.b64"

# A NUL cannot pass the callback, but it must not take the bytes behind it
# with it: every other byte arrives, in order. Numbered records, over more
# than one output message.
nul_records=3000
nul_script="i=0; while [ \$i -lt $nul_records ]; do printf 'a%d\\0b\\0c' \$i; i=\$((i + 1)); done"
rc=0
timeout 120 "$QV_VMCOMMAND" --no-local --target "$target" run -- sh -c "$nul_script" > "$hypervisor_dir/nul.out" || rc=$?
want_sum=$(sh -c "$nul_script" | tr -d '\000' | sha256sum | cut -d ' ' -f 1)
want_bytes=$(sh -c "$nul_script" | tr -d '\000' | wc -c)
got_sum=$(tr -d '\000' < "$hypervisor_dir/nul.out" | sha256sum | cut -d ' ' -f 1)
got_bytes=$(tr -d '\000' < "$hypervisor_dir/nul.out" | wc -c)
if [ "$rc" = 0 ] && [ "$got_sum" = "$want_sum" ]; then
    pass "a NUL-laden stream: all $got_bytes other bytes arrive in order"
else
    fail "a NUL-laden stream: exit $rc, $got_bytes of its $want_bytes non-NUL bytes arrived$( [ "$got_bytes" = "$want_bytes" ] && echo ', out of order'); starts '$(tr -d '\000' < "$hypervisor_dir/nul.out" | head -c 40)'"
fi
rm -f "$hypervisor_dir/nul.out"

echo "== files and run options"
# Random bytes, NULs included, both ways through put and get, each compared
# by SHA-256 on both sides; the mode given to put is the one get brings back.
files_bytes=$((3 * 1024 * 1024 + 777))
head -c "$files_bytes" /dev/urandom > "$hypervisor_dir/files.in"
host_sum=$(sha256sum < "$hypervisor_dir/files.in" | cut -d ' ' -f 1)
guest 120 put --mode 751 "$hypervisor_dir/files.in" /tmp/files.put
put_rc=$rc
guest 60 run -- sh -c "sha256sum < /tmp/files.put"
if [ "$put_rc" = 0 ] && [ "${out%% *}" = "$host_sum" ]; then
    pass "put carries $files_bytes random bytes whole (sha256 $host_sum)"
else
    fail "put: exit $put_rc, guest sha256 '${out%% *}' vs $host_sum; $err"
fi
guest 120 get /tmp/files.put "$hypervisor_dir/files.out"
if [ "$rc" = 0 ] && [ "$(sha256sum < "$hypervisor_dir/files.out" | cut -d ' ' -f 1)" = "$host_sum" ] &&
    [ "$(stat -c %a "$hypervisor_dir/files.out")" = 751 ]; then
    pass "get brings them back whole with the mode put gave (751)"
else
    fail "get: exit $rc, mode $(stat -c %a "$hypervisor_dir/files.out" 2> /dev/null); $err"
fi
guest 60 get /no/such/file "$hypervisor_dir/none"
if [ "$rc" = 3 ] && [[ $err == *"'/no/such/file': No such file or directory"* ]] && [ ! -e "$hypervisor_dir/none" ]; then
    pass "a get of a missing file exits 3 and names it and the guest's reason"
else
    fail "get of a missing file: exit $rc; $err"
fi
rm -f "$hypervisor_dir/files.in" "$hypervisor_dir/files.out"
guest 60 run --env QV_E2E=set --cwd /tmp --user 1000 -- sh -c 'echo "$QV_E2E $(pwd) $(id -u)"'
if [ "$rc" = 0 ] && [ "$out" = "set /tmp 1000" ]; then
    pass "run --env, --cwd and --user are applied by the guest's runner"
else
    fail "run with options: exit $rc, '$out'; $err"
fi
rc=0
out=$(printf 'fed\n' | timeout 60 "$QV_VMCOMMAND" --no-local --target "$target" run -i -- tr a-z A-Z) || rc=$?
if [ "$rc" = 0 ] && [ "$out" = FED ]; then pass "run -i hands standard input over"; else fail "run -i: exit $rc, '$out'"; fi
guest 60 run --binary -- sh -c "printf 'a\\000b'; printf 'e\\000' >&2"
if [ "$rc" = 0 ] && [ "$(od -An -c "$hypervisor_dir/out" | tr -d ' ')" = 'a\0b' ] &&
    [ "$(od -An -c "$hypervisor_dir/err" | tr -d ' ')" = 'e\0' ]; then
    pass "run --binary keeps NULs and the two streams apart"
else
    fail "run --binary: exit $rc, out $(od -An -c "$hypervisor_dir/out"), err $(od -An -c "$hypervisor_dir/err")"
fi
guest 60 run -- rm -f /tmp/files.put

echo "== kills"
started=$(date +%s)
guest 60 -v run --timeout 2 -- sleep 1000
elapsed=$(( $(date +%s) - started ))
if [ "$rc" = 124 ] && grep -q 'exit code 137' <<< "$err" && [ "$elapsed" -lt 30 ]; then
    pass "run --timeout 2 of sleep 1000 killed it from a second thread (137, in ${elapsed} s)"
else
    fail "run --timeout 2 -- sleep 1000: exit $rc after ${elapsed} s; $err"
fi

sleepers() { guest 60 run -- sh -c 'ps -o pid,args | grep -c "[s]leep 1000" || true'; }

# Units are the guest's: `vmcommand kill --unit N` from a handle of its own
# ends that unit's runs on every other port. Two runs of one unit, each on a
# port of its own, then the kill from a third; each run names its runner
# (the first qv-guest-runner above it), and $2 says whether they must differ.
kill_from_elsewhere() {
    local unit=$1 runners=$2 pids=() codes=() pid i code
    local script='p=$$; while [ "$(cat /proc/$p/comm)" != qv-guest-runner ]; do p=$(cut -d " " -f 4 /proc/$p/stat); done; echo "started $p"; exec sleep 1000'
    for i in 0 1; do
        : > "$hypervisor_dir/unit.$i"
        "$QV_VMCOMMAND" --no-local --target "$target" --unit "$unit" run -- sh -c "$script" \
            > "$hypervisor_dir/unit.$i" 2>&1 &
        pids+=($!)
        for _ in $(seq 300); do grep -q started "$hypervisor_dir/unit.$i" && break; sleep 0.1; done
    done
    local first second
    first=$(sed -n 's/^started //p' "$hypervisor_dir/unit.0")
    second=$(sed -n 's/^started //p' "$hypervisor_dir/unit.1")
    guest 30 kill --unit "$unit"
    for pid in "${pids[@]}"; do
        for _ in $(seq 200); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
        if kill -0 "$pid" 2> /dev/null; then
            kill -KILL "$pid" 2> /dev/null || true
            wait "$pid" 2> /dev/null || true
            codes+=("running")  # not the 137 of this SIGKILL
            continue
        fi
        code=0; wait "$pid" || code=$?
        codes+=("$code")
    done
    local where="runners $first and $second"
    if [ -z "$first" ] || [ -z "$second" ] || { [ "$runners" = two ] && [ "$first" = "$second" ]; }; then
        fail "kill --unit $unit: the runs did not start on $runners runners ($where)"
    elif [ "$rc" = 0 ] && [ "${codes[*]}" = "137 137" ]; then
        pass "vmcommand kill --unit $unit from a handle of its own ended both runs of the unit ($where)"
    else
        fail "kill --unit $unit ($where): kill exit $rc, the runs exited ${codes[*]}; $err; $(cat "$hypervisor_dir"/unit.*)"
    fi
    rm -f "$hypervisor_dir"/unit.*
}
kill_from_elsewhere 4242 any
# A host that goes away mid-run: the port's hang-up must kill the run. The
# port serves one handle at a time, so the run tells when it has started.
started_file="$hypervisor_dir/started"
: > "$started_file"
"$QV_VMCOMMAND" --no-local --target "$target" run -- sh -c 'echo started; exec sleep 1000' \
    > "$started_file" 2>&1 &
host_pid=$!
for _ in $(seq 300); do
    grep -q started "$started_file" && break
    sleep 0.1
done
grep -q started "$started_file" || fail "the run that the host abandons did not start: $(cat "$started_file")"
kill -KILL "$host_pid" 2> /dev/null || true
wait "$host_pid" 2> /dev/null || true
for _ in $(seq 100); do
    sleepers
    [ "$rc" = 0 ] && [ "$out" = 0 ] && break
    sleep 0.1
done
if [ "$rc" = 0 ] && [ "$out" = 0 ]; then
    pass "a host killed mid-run leaves no command behind in the guest"
else
    fail "after the host was killed mid-run: exit $rc, '$out' sleep 1000 left; $err"
fi

echo "== process limits"
limits_start=$EPOCHREALTIME
# Each run's group has its own pids.max (the runner's --max-processes, here
# its default): a fork storm stops there, and a run on another port still
# starts. The storm reads its limit, forks sleepers until a fork fails (at
# most limit + 1 tries), then says how many tasks its group holds and
# keeps them while the other run goes.
storm_file="$hypervisor_dir/storm"
storm_unit=4545
storm='g=/sys/fs/cgroup$(sed -n "s/^0:://p" /proc/self/cgroup); read max < "$g/pids.max"; i=0
(while [ $i -le $max ]; do sleep 1000 & i=$((i + 1)); done) 2> /dev/null
read now < "$g/pids.current"; echo "stormed $now of $max"; exec sleep 1000'
: > "$storm_file"
"$QV_VMCOMMAND" --no-local --target "$target" --unit "$storm_unit" run -- sh -c "$storm" > "$storm_file" 2>&1 &
storm_pid=$!
for _ in $(seq 300); do grep -q stormed "$storm_file" && break; sleep 0.1; done
read -r _ storm_now _ storm_max < <(grep stormed "$storm_file" || true)
guest 60 run -- echo started
other_rc=$rc other_out=$out other_err=$err
guest 30 kill --unit "$storm_unit"
storm_rc=0
for _ in $(seq 100); do kill -0 "$storm_pid" 2> /dev/null || break; sleep 0.1; done
if kill -0 "$storm_pid" 2> /dev/null; then
    kill -KILL "$storm_pid" 2> /dev/null || true
    wait "$storm_pid" 2> /dev/null || true
    storm_rc=running  # not the 137 of this SIGKILL
else
    wait "$storm_pid" || storm_rc=$?
fi
if [[ ${storm_max:-} =~ ^[0-9]+$ ]] && [ "$storm_now" -le "$storm_max" ] &&
    [ "$storm_now" -ge $((storm_max - 2)) ] && [ "$other_rc" = 0 ] && [ "$other_out" = started ] &&
    [ "$storm_rc" = 137 ]; then
    pass "a fork storm stopped at its run's own limit ($storm_now of pids.max $storm_max) while a run on another port started and exited 0; its kill ended it (137)"
else
    fail "fork storm: '$(cat "$storm_file")', storm exit $storm_rc; the other run: exit $other_rc, '$other_out'; $other_err"
fi
rm -f "$storm_file"
# What a run writes to its own group stays with that group, which is not
# handed out again: after a run set pids.max to 2 (and memory.max where the
# memory controller is there), the next runs, which one runner serves from
# its pool of kept groups, still start three children at once.
guest 30 run -- sh -c 'g=/sys/fs/cgroup$(sed -n "s/^0:://p" /proc/self/cgroup)
echo 2 > "$g/pids.max" && echo pids.max
echo 8M 2> /dev/null > "$g/memory.max" && echo memory.max; :'
set_limits=$(echo $out)
forked=0
for _ in 1 2 3; do
    guest 30 run -- sh -c 'sleep 0 & sleep 0 & sleep 0 & wait && echo forked'
    [ "$rc" = 0 ] && [ "$out" = forked ] && forked=$((forked + 1))
done
if [[ $set_limits == pids.max* ]] && [ "$forked" = 3 ]; then
    pass "after a run set $set_limits in its own group, 3 of 3 later runs forked"
else
    fail "after a run set '$set_limits' in its own group, $forked of 3 later runs forked (last: exit $rc, '$out'; $err)"
fi
echo "process limits took $(awk -v a="$limits_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') s"

export QV_VM_PORTS=$ports
echo "== attach"
if timeout 300 "$QV_VM_PROBE" reattach --target "$target" --times 100; then
    pass "100 attaches in a row from one process, each served"
else
    fail "detach and re-attach (qv-vm-probe reattach)"
fi
if timeout 300 "$QV_VM_PROBE" many --target "$target" --handles "$ports" --reattaches 10; then
    pass "$ports handles at once with their own exit codes and output; attach $((ports + 1)) answered 170; a kill on one and 10 re-attaches of another left the other runs whole"
else
    fail "$ports handles at once (qv-vm-probe many)"
fi
echo "== a kept copy of the port's socket"
# Host A attaches asking for the port's socket, shows it has it (a ping),
# dups it, ends its session and keeps the copy; host B, a plain vmcommand
# whose unit A knows, then runs a command. The relay gives a host the first
# free port, so B gets A's, once that is connected afresh. B must get its
# own output and exit code; A's copy must read nothing of B's session, and
# what A writes into it (a run of B's unit printing FAKE-FROM-A, exit 42)
# must reach nothing.
kept_in="$hypervisor_dir/kept.in" kept_out="$hypervisor_dir/kept.out" victim_unit=4646
mkfifo "$kept_in"
timeout 120 "$QV_VM_PROBE" keptcopy --target "$target" --unit 4647 --victim "$victim_unit" \
    < "$kept_in" > "$kept_out" 2>&1 &
kept_pid=$!
exec {kept_hold}> "$kept_in"  # the probe holds the copy until this closes
for _ in $(seq 100); do grep -q holding "$kept_out" && break; sleep 0.1; done
sleep 1  # A's port is connected afresh and free again
guest 60 --unit "$victim_unit" run -- sh -c 'sleep 1; echo from-B; exit 7'
exec {kept_hold}>&-
kept_rc=0
wait "$kept_pid" || kept_rc=$?
if grep -q holding "$kept_out" && [ "$rc" = 7 ] && [ "$out" = from-B ] && [ "$kept_rc" = 0 ]; then
    pass "a host that kept a copy of its port's socket reached nothing of the next session: B got its own output and 7; $(tail -n 1 "$kept_out")"
else
    fail "a kept copy of the port's socket: B exited $rc with '$out' ($err); the copy's host exited $kept_rc: $(cat "$kept_out")"
fi
rm -f "$kept_in" "$kept_out"

echo "== runner"
# The runner of this run's port dying mid-run: the run ends with 109
# (ERROR_BROKEN_PIPE) once init has started the runner again, and the new
# runner serves.
started=$(date +%s)
# The run's shell walks up to the runner (its shepherd names itself
# qv-shepherd, so the first qv-guest-runner above it is the runner).
guest 60 run -- sh -c 'p=$$; while [ "$(cat /proc/$p/comm)" != qv-guest-runner ]; do p=$(cut -d " " -f 4 /proc/$p/stat); done; kill -KILL $p; sleep 30'
elapsed=$(( $(date +%s) - started ))
if [ "$rc" = 125 ] && grep -q '109 ERROR_BROKEN_PIPE' <<< "$err" && [ "$elapsed" -lt 15 ]; then
    pass "a run whose guest runner died returned 109 after ${elapsed} s"
else
    fail "a run whose guest runner died: exit $rc after ${elapsed} s; $err"
fi
for _ in $(seq 100); do
    guest 60 ping
    [ "$rc" = 0 ] && break
    sleep 0.1
done
if [ "$rc" = 0 ]; then pass "the restarted runner answers, after all of the above"; else fail "ping at the end: exit $rc; $err"; fi

echo "== a VM that dies"
# QEMU killed: attached handles break, the next attach finds no endpoint, and
# start-vm cleans up and starts afresh (from the state the first boot saved).
kill -KILL "$qemu_pid"
for _ in $(seq 50); do [ ! -e "$hypervisor_dir/$target.sock" ] && break; sleep 0.1; done
guest 30 ping
if [ "$rc" != 0 ] && grep -q '(2 ERROR_FILE_NOT_FOUND)' <<< "$err"; then
    pass "after QEMU died the next call says the endpoint is gone: $err"
else
    fail "ping after QEMU died: exit $rc; $err"
fi
start_out=$(QV_VM_IMAGES=$images "$vm_scripts/start-vm" "$target" "$hypervisor_dir" 2>&1) || abort "start-vm after QEMU died: $start_out"
echo "$start_out"
if grep -q 'restored from' <<< "$start_out"; then
    pass "start-vm after the death restored the saved state: $(grep -o 'first pong [0-9.]* s' <<< "$start_out")"
else
    fail "start-vm after the death did not restore the saved state"
fi
# A restored guest's clock is this host's, not the saved state's.
guest 30 run -- date +%s
host_now=$(date +%s)
if [ "$rc" = 0 ] && [ -n "$out" ] && [ $(( out > host_now ? out - host_now : host_now - out )) -le 2 ]; then
    pass "the restored guest's clock is the host's (guest $out, host $host_now)"
else
    fail "the restored guest's clock: exit $rc, guest '$out', host $host_now; $err"
fi
# The relay killed: the watch stops QEMU and removes the socket.
relay_pid=$(tr -cd '0-9' < "$hypervisor_dir/$target.relay.pid")
qemu_pid=$(tr -cd '0-9' < "$hypervisor_dir/$target.vm.pid")
kill -KILL "$relay_pid"
for _ in $(seq 100); do ended "$qemu_pid" && break; sleep 0.1; done
guest 30 ping
if ended "$qemu_pid" && [ "$rc" != 0 ] && grep -q '(2 ERROR_FILE_NOT_FOUND)' <<< "$err"; then
    pass "a relay that died took its VM with it, and the next call says the endpoint is gone"
else
    fail "after the relay died: QEMU $(ended "$qemu_pid" && echo ended || echo runs), ping exit $rc; $err"
fi
# Started afresh with two vCPUs, so two runners share the ports (even
# ports and odd ones): a kill must reach across them. No state is saved for
# it: it boots once.
QV_VM_CPUS=2 QV_VM_SNAPSHOT=0 QV_VM_IMAGES=$images QV_VM_BOOT_SECONDS=${QV_VM_BOOT_SECONDS:-240} \
    "$vm_scripts/start-vm" "$target" "$hypervisor_dir" | tail -n 1 || abort "start-vm after the relay died"
qemu_pid=$(tr -cd '0-9' < "$hypervisor_dir/$target.vm.pid")
sleep 1  # start-vm's own ping has left port 0 and it is free again
kill_from_elsewhere 4343 two

echo "== stop"
stop_start=$EPOCHREALTIME
"$vm_scripts/stop-vm" "$target" "$hypervisor_dir" || fail "stop-vm failed"
echo "stop-vm took $(awk -v a="$stop_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') s"
if ! ended "$qemu_pid"; then
    fail "QEMU (pid $qemu_pid) still runs after stop-vm"
else
    pass "QEMU ended"
fi
left_files=""
for file in "$hypervisor_dir/$target".*; do
    case "$file" in *.log) ;; *) [ ! -e "$file" ] || left_files="$left_files ${file##*/}" ;; esac
done
if [ -n "$left_files" ]; then
    fail "stop-vm left$left_files"
else
    pass "no socket or pidfile of the VM is left"
fi
left=""
for cmdline in /proc/[0-9]*/cmdline; do
    if { tr '\0' ' ' < "$cmdline"; } 2> /dev/null | grep -qF -- "$hypervisor_dir"; then
        pid=${cmdline#/proc/}; pid=${pid%/cmdline}
        [ "$pid" = "$$" ] || left="$left $pid"
    fi
done
if [ -z "$left" ]; then
    pass "no process naming $hypervisor_dir is left running"
else
    fail "processes naming $hypervisor_dir still run:$left"
fi

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" = 0 ]
