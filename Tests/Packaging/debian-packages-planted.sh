#!/usr/bin/env bash
# The package test on a machine where our packages are installed already, as
# on one whose user followed the README: it must pass there as anywhere and
# leave that copy as it found it. The machine is a throwaway root in which
# planted packages of ours are installed: an older version, whose vmcommand
# only says that it is the planted one.
#
#   debian-packages-planted.sh SOURCE_DIR TREE_DIR
set -euo pipefail
source=$1
tree=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the packages are not installed here (CI runs this as root)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

planted_version=0.9-1
planted_packages=(libqv-vmcommand-native1 qv-vmcommand-tools)
planted_output="the planted vmcommand"
for package in "${planted_packages[@]}"; do
  root=$work/$package
  mkdir -p "$root/DEBIAN" "$root/usr/share/doc/$package"
  printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: nobody <nobody@invalid>\nDescription: planted\n' \
    "$package" "$planted_version" >"$root/DEBIAN/control"
  echo planted >"$root/usr/share/doc/$package/planted"
done
mkdir -p "$work/qv-vmcommand-tools/usr/bin"
printf '#!/bin/sh\necho "%s"\n' "$planted_output" >"$work/qv-vmcommand-tools/usr/bin/vmcommand"
chmod 0755 "$work/qv-vmcommand-tools/usr/bin/vmcommand"
planted_debs=()
for package in "${planted_packages[@]}"; do
  dpkg-deb --root-owner-group --build "$work/$package" "$work/$package.deb" >/dev/null
  planted_debs+=("$work/$package.deb")
done

# Inside the machine: plant, run the package test, then look at the planted copy.
cat >"$work/on-the-machine.sh" <<'SCRIPT'
set -euo pipefail
here=$1 source=$2 tree=$3 planted_version=$4 planted_output=$5
shift 5
. "$here/common.sh"
dpkg -i "$@" >/dev/null
bash "$here/debian-packages.sh" "$source" "$tree" || fail "the package test fails where our packages are installed"
for deb in "$@"; do
  package=$(dpkg-deb -f "$deb" Package)
  [ "$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$package")" = "installed $planted_version" ] \
    || fail "the package test changed the machine's $package"
done
[ "$(/usr/bin/vmcommand)" = "$planted_output" ] || fail "the package test changed the machine's /usr/bin/vmcommand"
echo "ok: the machine's own copy of the packages is as it was"
SCRIPT
in_throwaway_root bash "$work/on-the-machine.sh" "$here" "$source" "$tree" "$planted_version" "$planted_output" \
  "${planted_debs[@]}"
