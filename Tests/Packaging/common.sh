# Shared by the packaging tests: a private hypervisor directory with a
# qv-guest-runner serving one target in it.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# start_runner RUNNER DIR TARGET: serves DIR/TARGET.sock; sets runner_pid.
start_runner() {
  local runner=$1 dir=$2 target=$3
  mkdir -p "$dir"
  chmod 0700 "$dir"
  QV_HYPERVISOR_DIR=$dir "$runner" --listen "$dir/$target.sock" >"$dir/runner.log" 2>&1 &
  runner_pid=$!
  local tries
  for tries in $(seq 100); do
    [ -S "$dir/$target.sock" ] && return 0
    kill -0 "$runner_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$dir/runner.log" >&2
  fail "$runner did not start serving $dir/$target.sock"
}

stop_runner() {
  if [ -n "${runner_pid:-}" ]; then
    kill "$runner_pid" 2>/dev/null || true
    wait "$runner_pid" 2>/dev/null || true
    runner_pid=
  fi
}

# expect_run WANT_OUTPUT WANT_CODE COMMAND...: runs COMMAND, compares its
# standard output and exit code.
expect_run() {
  local want_output=$1 want_code=$2
  shift 2
  local output code=0
  output=$("$@") || code=$?
  [ "$output" = "$want_output" ] || fail "$* printed '$output', not '$want_output'"
  [ "$code" = "$want_code" ] || fail "$* exited $code, not $want_code"
  echo "ok: $* -> '$output', exit $code"
}

# in_throwaway_root COMMAND...: runs COMMAND (as root) in a private mount
# namespace, chrooted into an overlay of the machine's root filesystem on a
# tmpfs. It sees the machine's files and dpkg database as they are; what it
# writes (packages it installs or purges, dpkg's state, the dynamic linker's
# cache) goes to the tmpfs and vanishes with the namespace. Mounts under /
# other than /proc, /dev and /sys are not in it.
in_throwaway_root() {
  local layers code=0
  layers=$(mktemp -d)
  unshare --mount --propagation private -- bash -c '
    set -e
    layers=$1
    shift
    mount -t tmpfs throwaway-root "$layers"
    mkdir "$layers/upper" "$layers/work" "$layers/root"
    mount -t overlay throwaway-root -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$layers/root"
    mount -t proc proc "$layers/root/proc"
    mount --rbind /dev "$layers/root/dev"
    mount --rbind /sys "$layers/root/sys"
    exec chroot "$layers/root" "$@"
  ' in-throwaway-root "$layers" "$@" || code=$?
  rmdir "$layers"
  return "$code"
}
