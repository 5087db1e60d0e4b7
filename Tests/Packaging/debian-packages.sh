#!/usr/bin/env bash
# Builds the Debian packages from a release-like tree of its own, checks
# them with lintian (any error fails), installs them with dpkg, runs a
# command through the installed /usr/bin/vmcommand against the installed
# runner, then purges them and checks that nothing of theirs is left.
# Needs root; the packages are removed again whatever happens.
#
#   debian-packages.sh SOURCE_DIR TREE_DIR
set -euo pipefail
source=$1
tree=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

packages=(libqv-vmcommand-native1 libqv-vmcommand-native-dev qv-vmcommand-tools qv-guest-runner)

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the packages are not installed here (CI runs this as root)"
  exit 77
fi
for tool in lintian dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps installs it)"
done
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
    fail "$package is installed already; this test does not touch a machine's own copy"
  fi
done

work=$(mktemp -d)
runner_pid=
installed=0
cleanup() {
  stop_runner
  if [ "$installed" = 1 ]; then
    dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The packaged tree: optimised with debug information (stripped by CPack),
# installed under /usr, with no test, fuzzer or benchmark in it.
cmake -S "$source" -B "$tree" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
  -DQV_SYSTEMD_UNIT_DIR=/lib/systemd/system -DQV_UDEV_RULES_DIR=/lib/udev/rules.d \
  "-DQV_SKIP_DIRS=Tests;Fuzz;Benchmarks" >"$work/configure.log" \
  || { cat "$work/configure.log"; fail "the packaging tree does not configure"; }
cmake --build "$tree" -j 6 >"$work/build.log" || { cat "$work/build.log"; fail "the packaging tree does not build"; }
rm -f "$tree"/*.deb
(cd "$tree" && cpack -G DEB) >"$work/cpack.log" || { cat "$work/cpack.log"; fail "cpack failed"; }

debs=()
for package in "${packages[@]}"; do
  deb=$(ls "$tree/${package}_"*.deb 2>/dev/null || true)
  [ -n "$deb" ] || fail "no package $package was built"
  debs+=("$deb")
done

# Every ELF file in the packages is stripped.
for deb in "${debs[@]}"; do
  rm -rf "$work/unpacked"
  dpkg-deb -x "$deb" "$work/unpacked"
  while IFS= read -r -d '' file; do
    if file "$file" | grep -q 'ELF' && ! file "$file" | grep -q ', stripped'; then
      fail "$(basename "$deb"): ${file#"$work/unpacked"} is not stripped"
    fi
  done < <(find "$work/unpacked" -type f -print0)
done

lintian --no-tag-display-limit "${debs[@]}" | tee "$work/lintian.log" || true
if grep -q '^E:' "$work/lintian.log"; then
  fail "lintian found errors"
fi
echo "ok: lintian: $(grep -c '^W:' "$work/lintian.log" || true) warnings, no error"

installed=1
dpkg -i "${debs[@]}"
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$package" | grep -q 'install ok installed' || fail "$package did not install"
done
dpkg -L "${packages[@]}" | sort -u >"$work/files"
[ "$(command -v vmcommand)" = /usr/bin/vmcommand ] || fail "vmcommand is not /usr/bin/vmcommand"

hv=$work/hv
start_runner /usr/bin/qv-guest-runner "$hv" 5
export QV_HYPERVISOR_DIR=$hv
expect_run "from the packages" 0 /usr/bin/vmcommand --no-local --target 5 run -- echo "from the packages"
expect_run "" 6 /usr/bin/vmcommand --no-local --target 5 run -- sh -c 'exit 6'
# vmcommand finds the packaged runner beside itself for a private one.
expect_run "private" 0 /usr/bin/vmcommand --local --target 6 run -- echo private
# The -dev package serves a project as the system's own copy, both ways.
for way in cmake pkg-config; do
  cmake -S "$source/Tests/Consumer" -B "$work/consumer-$way" -G Ninja -DQV_CONSUME_WITH=$way \
    >"$work/consumer-$way.log" 2>&1 && cmake --build "$work/consumer-$way" >>"$work/consumer-$way.log" 2>&1 \
    || { cat "$work/consumer-$way.log"; fail "the consumer ($way) does not build against the packages"; }
  expect_run "packaged $way" 0 "$work/consumer-$way/qv-consumer" 5 echo "packaged $way"
done
stop_runner

dpkg --purge "${packages[@]}"
installed=0
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv 'not-installed'; then
    fail "$package is still known to dpkg"
  fi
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
if ldconfig -p | grep -q 'libQV-VMCommand-Native\|libqv-win32-standin'; then
  fail "the dynamic linker's cache still lists the libraries"
fi
echo "ok: installed, used and purged ${packages[*]}"
