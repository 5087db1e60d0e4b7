#!/usr/bin/env bash
# Builds the Debian packages from a release-like tree of its own, configured
# as the README shows (no tests: only what ships is built), checks them with
# lintian (any error fails) and what is in them, then installs, uses and
# purges them in a throwaway root (debian-install.sh, in_throwaway_root): the
# machine's own packages, an installed copy of ours among them, are neither
# needed nor touched. Needs root.
#
#   debian-packages.sh SOURCE_DIR TREE_DIR
set -euo pipefail
source=$1
tree=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

packages=(libqv-vmcommand-native1 libqv-vmcommand-native-dev qv-vmcommand-tools qv-guest-runner)
# The programs the packages ship and the one that writes the Python binding's
# status table as it builds; a tree without tests builds no others.
shipped_programs=(vmcommand qv-vm-relay qv-guest-runner qv-status-table-py)

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the packages are not installed here (CI runs this as root)"
  exit 77
fi
for tool in lintian dpkg-deb dpkg-shlibdeps unshare; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps installs it)"
done

work=$(mktemp -d)
cleanup() {
  rm -rf "$work"
}
trap cleanup EXIT

# The packaged tree: optimised with debug information (stripped by CPack),
# installed under /usr.
cmake -S "$source" -B "$tree" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
  -DQV_SYSTEMD_UNIT_DIR=/lib/systemd/system -DQV_UDEV_RULES_DIR=/lib/udev/rules.d >"$work/configure.log" \
  || { cat "$work/configure.log"; fail "the packaging tree does not configure"; }
# The programs of an earlier build of this tree go first, so that what is
# found below is what this configuration builds.
rm -rf "${tree:?}/bin"
cmake --build "$tree" -j 6 >"$work/build.log" || { cat "$work/build.log"; fail "the packaging tree does not build"; }
while IFS= read -r -d '' file; do
  name=$(basename "$file")
  if file -b "$file" | grep -q '^ELF.*executable' && [[ " ${shipped_programs[*]} " != *" $name "* ]]; then
    fail "the tree without tests built ${file#"$tree"/}, which no package ships"
  fi
done < <(find "$tree" -path "$tree/CMakeFiles" -prune -o -path "$tree/_CPack_Packages" -prune -o \
           -type f -perm -u+x -print0)
echo "ok: the tree without tests built only ${shipped_programs[*]} of programs"
rm -f "$tree"/*.deb
(cd "$tree" && cpack -G DEB) >"$work/cpack.log" || { cat "$work/cpack.log"; fail "cpack failed"; }

# The Python binding's package, where the tree found a python3 to build it.
if ls "$tree"/python3-qvcommand_*.deb >/dev/null 2>&1; then
  packages+=(python3-qvcommand)
fi
debs=()
for package in "${packages[@]}"; do
  deb=$(ls "$tree/${package}_"*.deb 2>/dev/null || true)
  [ -n "$deb" ] || fail "no package $package was built"
  debs+=("$deb")
done

# Every ELF file in the packages is stripped, and each names its licence.
for deb in "${debs[@]}"; do
  rm -rf "$work/unpacked"
  dpkg-deb -x "$deb" "$work/unpacked"
  while IFS= read -r -d '' file; do
    if file "$file" | grep -q 'ELF' && ! file "$file" | grep -q ', stripped'; then
      fail "$(basename "$deb"): ${file#"$work/unpacked"} is not stripped"
    fi
  done < <(find "$work/unpacked" -type f -print0)
  package=$(dpkg-deb -f "$deb" Package)
  grep -qx 'License: Apache-2.0' "$work/unpacked/usr/share/doc/$package/copyright" \
    || fail "$package's copyright file does not name the Apache-2.0 licence"
done
# The transfer library: its runtime beside the library's, its header, link
# and pkg-config file with the development files.
contents() { dpkg-deb -c "$(ls "$tree/${1}_"*.deb)" | awk '{print $6}' | sed 's|^\./|/|' >"$work/$1.contents"; }
contents libqv-vmcommand-native1
grep -qE '/libqv-vmtransfer\.so\.1\.0\.0$' "$work/libqv-vmcommand-native1.contents" \
  || fail "libqv-vmcommand-native1 does not carry libqv-vmtransfer.so.1.0.0"
contents libqv-vmcommand-native-dev
for file in '/libqv-vmtransfer\.so$' '/include/qv/VMTransfer\.h$' '/pkgconfig/qvvmtransfer\.pc$'; do
  grep -qE "$file" "$work/libqv-vmcommand-native-dev.contents" \
    || fail "libqv-vmcommand-native-dev does not carry a file matching $file"
done
echo "ok: the transfer library is packaged"
# vmcommand's default needs the runner, so the tools depend on it.
dpkg-deb -f "$(ls "$tree"/qv-vmcommand-tools_*.deb)" Depends | grep -q 'qv-guest-runner (= ' \
  || fail "qv-vmcommand-tools does not depend on its qv-guest-runner"

lintian --no-tag-display-limit "${debs[@]}" | tee "$work/lintian.log" || true
if grep -q '^E:' "$work/lintian.log"; then
  fail "lintian found errors"
fi
echo "ok: lintian: $(grep -c '^W:' "$work/lintian.log" || true) warnings, no error"

in_throwaway_root bash "$here/debian-install.sh" "$source" "$work" "${debs[@]}" \
  || fail "the packages do not install, serve and purge"
