#!/usr/bin/env bash
# Installs the given Debian packages with dpkg, runs a command through the
# installed /usr/bin/vmcommand against the installed runner, builds
# Tests/Consumer against the -dev package both ways, then purges them and
# checks that nothing of theirs is left.
#
# It changes the machine it runs on, so debian-packages.sh runs it in a
# throwaway root. Copies of these packages that the machine has installed are
# purged first, so what it finds does not depend on what the machine had.
#
#   debian-install.sh SOURCE_DIR WORK_DIR DEB...
set -euo pipefail
source=$1
work=$2
shift 2
debs=("$@")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

packages=()
for deb in "${debs[@]}"; do
  packages+=("$(dpkg-deb -f "$deb" Package)")
done

runner_pid=
trap stop_runner EXIT

# dpkg's state of a package: installed, config-files, ...; not-installed when unknown.
package_state() {
  dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || echo not-installed
}

present=()
for package in "${packages[@]}"; do
  [ "$(package_state "$package")" = not-installed ] || present+=("$package")
done
if [ "${#present[@]}" -gt 0 ]; then
  echo "the machine has ${present[*]}: purged here first"
  dpkg --purge --force-depends "${present[@]}" >"$work/purge-present.log" 2>&1 \
    || { cat "$work/purge-present.log"; fail "the machine's own ${present[*]} do not purge"; }
fi

dpkg -i "${debs[@]}"
for package in "${packages[@]}"; do
  [ "$(package_state "$package")" = installed ] || fail "$package did not install"
done
dpkg -L "${packages[@]}" | sort -u >"$work/files"
grep -qx /usr/bin/vmcommand "$work/files" || fail "no package installed /usr/bin/vmcommand"

hv=$work/hv
start_runner /usr/bin/qv-guest-runner "$hv" 5
export QV_HYPERVISOR_DIR=$hv
expect_run "from the packages" 0 /usr/bin/vmcommand --no-local --target 5 run -- echo "from the packages"
expect_run "" 6 /usr/bin/vmcommand --no-local --target 5 run -- sh -c 'exit 6'
# vmcommand finds the packaged runner beside itself for a private one.
expect_run "private" 0 /usr/bin/vmcommand --local --target 6 run -- echo private
# The -dev package serves a project as the system's own copy, both ways; its
# places come first, so no other copy (under /usr/local, say) is found instead.
pcdir=$(dirname "$(grep '/qvvmcommand\.pc$' "$work/files")")
for way in cmake pkg-config; do
  PKG_CONFIG_PATH=$pcdir cmake -S "$source/Tests/Consumer" -B "$work/consumer-$way" -G Ninja \
    -DQV_CONSUME_WITH=$way -DCMAKE_PREFIX_PATH=/usr >"$work/consumer-$way.log" 2>&1 \
    && cmake --build "$work/consumer-$way" >>"$work/consumer-$way.log" 2>&1 \
    || { cat "$work/consumer-$way.log"; fail "the consumer ($way) does not build against the packages"; }
  for consumer in qv-consumer-c qv-consumer; do
    expect_run "packaged $way" 0 "$work/consumer-$way/$consumer" 5 echo "packaged $way"
  done
  expect_run "packaged transfer $way" 0 "$work/consumer-$way/qv-transfer-consumer" 5 \
    "QV_CONSUMED=packaged transfer $way" printenv QV_CONSUMED
done
stop_runner

dpkg --purge "${packages[@]}"
for package in "${packages[@]}"; do
  [ "$(package_state "$package")" = not-installed ] || fail "$package is still known to dpkg"
done
left=0
while read -r path; do
  # Folders are shared with other packages (and /lib may be a link to one).
  if { [ -f "$path" ] || [ -L "$path" ]; } && [ ! -d "$path" ]; then
    echo "left behind: $path" >&2
    left=1
  fi
done <"$work/files"
[ "$left" = 0 ] || fail "purging left files behind"
if ldconfig -p | grep -E '=> (/usr)?/lib/[^ ]*/(libQV-VMCommand-Native|libqv-win32-standin|libqv-vmtransfer)\.so'; then
  fail "the dynamic linker's cache still lists the packaged libraries"
fi
echo "ok: installed, used and purged ${packages[*]}"
