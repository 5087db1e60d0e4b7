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
