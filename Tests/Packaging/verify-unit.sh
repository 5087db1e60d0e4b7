#!/usr/bin/env bash
# Checks the runner's template unit and udev rule: systemd-analyze verify of
# instances for a numbered port and a lone one, pointed at the runner built
# here (verify insists that ExecStart's program exists); each instance binds
# to the device unit systemd names that port by and serves that port; and
# the rule's name pattern takes every command port and nothing else.
#
#   verify-unit.sh TEMPLATE_UNIT RULES_FILE RUNNER PORT_NAME
set -euo pipefail
unit=$1
rules=$2
runner=$3
port=$4
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed (package systemd): unit not verified"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

template=$(basename "$unit")
[ "$template" = "qv-guest-runner@.service" ] || fail "the unit is $template, not a template qv-guest-runner@.service"
grep -qx 'Restart=always' "$unit" || fail "the unit does not restart its runner whatever ends it"

for instance in "$port.0" "$port.17" "$port"; do
  want=$(systemd-escape --path --suffix=device "/dev/virtio-ports/$instance")
  # %i is the instance as the unit's name carries it; these names need no
  # unescaping.
  expanded=$(sed "s/%i/$instance/g" "$unit")
  for key in BindsTo After; do
    got=$(sed -n "s/^$key=//p" <<<"$expanded")
    [ "$got" = "$want" ] || fail "@$instance: $key=$got, systemd calls the port $want"
  done
  grep -q "^ExecStart=.* --device /dev/virtio-ports/$instance\$" <<<"$expanded" \
    || fail "@$instance: ExecStart does not serve /dev/virtio-ports/$instance"

  rm -f "$work"/*.service
  sed "s#^ExecStart=[^ ]*#ExecStart=$runner#" "$unit" >"$work/$template"
  status=0
  systemd-analyze verify --man=no "$work/qv-guest-runner@$instance.service" >"$work/verify.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || [ -s "$work/verify.log" ]; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify found problems in @$instance (exit $status)"
  fi
done

# The rule's ATTR{name} pattern, read as udev reads it: globs joined by |.
pattern=$(sed -n 's/.*ATTR{name}=="\([^"]*\)".*/\1/p' "$rules")
[ -n "$pattern" ] || fail "the rule matches no port name"
grep -q 'ENV{SYSTEMD_WANTS}+="qv-guest-runner@$attr{name}.service"' "$rules" \
  || fail "the rule does not start the port's own instance"
matches() {
  local glob
  IFS='|' read -ra globs <<<"$pattern"
  for glob in "${globs[@]}"; do
    # shellcheck disable=SC2053 # the glob is meant to match
    [[ $1 == $glob ]] && return 0
  done
  return 1
}
while read -r name want; do
  if matches "$name"; then got=yes; else got=no; fi
  [ "$got" = "$want" ] || fail "the rule's pattern '$pattern' takes '$name': $got, should be $want"
done <<TABLE
$port.0 yes
$port.15 yes
$port.119 yes
$port yes
${port}x no
${port}0 no
qv.raw.0 no
org.qemu.guest_agent.0 no
TABLE
echo "ok: $template verifies for $port.N and $port, and the rule takes every command port"
