#!/usr/bin/env bash
# Checks the runner's systemd unit with systemd-analyze verify, pointed at
# the runner built here (verify insists that ExecStart's program exists),
# and that the device unit it binds to is the one systemd names the port by.
#
#   verify-unit.sh UNIT_FILE RUNNER PORT_NAME
set -euo pipefail
unit=$1
runner=$2
port=$3
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed (package systemd): unit not verified"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

want=$(systemd-escape --path --suffix=device "/dev/virtio-ports/$port")
for key in BindsTo After WantedBy; do
  got=$(sed -n "s/^$key=//p" "$unit")
  [ "$got" = "$want" ] || { echo "FAIL: $key=$got, systemd calls the port $want" >&2; exit 1; }
done
grep -qx 'Restart=on-failure' "$unit" || { echo "FAIL: the unit does not restart on failure" >&2; exit 1; }
grep -q "^ExecStart=.* --device /dev/virtio-ports/$port\$" "$unit" \
  || { echo "FAIL: ExecStart does not serve /dev/virtio-ports/$port" >&2; exit 1; }

sed "s#^ExecStart=[^ ]*#ExecStart=$runner#" "$unit" >"$work/$(basename "$unit")"
systemd-analyze verify --man=no "$work/$(basename "$unit")" 2>&1 | tee "$work/verify.log"
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ] || [ -s "$work/verify.log" ]; then
  echo "FAIL: systemd-analyze verify found problems (exit $status)" >&2
  exit 1
fi
echo "ok: $(basename "$unit") verifies, bound to $want"
