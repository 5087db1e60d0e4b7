#!/usr/bin/env bash
# Builds the Debian package python3-qvcommand alone, from a small tree of its
# own (the binding needs no compiled part but its status table), checks it
# with lintian (any error fails) and its fields and files, then unpacks it
# into a throwaway folder and runs a command through the unpacked binding
# with the build tree's library, found by its soname. Nothing is installed
# on the machine.
#
#   python-package.sh SOURCE_DIR TREE_DIR LIBRARY_DIR RUNNER
set -euo pipefail
source=$1
tree=$2
library_dir=$3
runner=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

package=python3-qvcommand
site=usr/lib/python3/dist-packages
for tool in lintian dpkg-deb python3; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps installs it)"
done

work=$(mktemp -d)
runner_pid=
cleanup() {
  stop_runner
  rm -rf "$work"
}
trap cleanup EXIT

# Only the binding's targets are built; cpack installs without building all.
cmake -S "$source" -B "$tree" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  "-DQV_SKIP_DIRS=Tests;Fuzz;Benchmarks;Source/Guest/Runner;Source/Tools/vmcommand;Source/Tools/VmRelay" \
  >"$work/configure.log" || { cat "$work/configure.log"; fail "the binding's tree does not configure"; }
cmake --build "$tree" -j 6 --target qvcommand-python qv-debian-changelog >"$work/build.log" \
  || { cat "$work/build.log"; fail "the binding's tree does not build"; }
rm -f "$tree/${package}_"*.deb
(cd "$tree" && cpack -G DEB -D CPACK_COMPONENTS_ALL=python) >"$work/cpack.log" \
  || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$tree/${package}_"*_all.deb 2>/dev/null || true)
[ -n "$deb" ] || fail "no package $package (architecture all) was built"

lintian --no-tag-display-limit "$deb" | tee "$work/lintian.log" || true
if grep -q '^E:' "$work/lintian.log"; then
  fail "lintian found errors"
fi
echo "ok: lintian: $(grep -c '^W:' "$work/lintian.log" || true) warnings, no error"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Section)" = python ] || fail "section is '$(field Section)', not python"
depends=$(field Depends)
for needed in 'python3 (>= 3.9)' 'libqv-vmcommand-native1 (>= 1.0.0)'; do
  [[ ", $depends," == *", $needed,"* ]] || fail "Depends '$depends' lacks '$needed'"
done
# Listed whole first: grep -q leaving early would fail tar's write (pipefail).
controls=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for script in postinst prerm; do
  grep -qx "./$script" <<<"$controls" || fail "no $script to byte-compile and clean"
done

# Exactly the package's modules (the source folder's and the generated
# status table), its metadata and the documentation files.
want=$work/want
{
  for module in "$source"/Bindings/python/qvcommand/*.py; do
    echo "/$site/qvcommand/$(basename "$module")"
  done
  echo "/$site/qvcommand/_status.py"
  echo "/$site/qvcommand-1.0.0.dist-info/METADATA"
  echo "/$site/qvcommand-1.0.0.dist-info/top_level.txt"
  echo "/usr/share/doc/$package/changelog.Debian.gz"
  echo "/usr/share/doc/$package/copyright"
} | sort >"$want"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort >"$work/have"
diff -u "$want" "$work/have" || fail "the package's files differ from the binding's"

root=$work/root
dpkg-deb -x "$deb" "$root"
grep -qx 'License: Apache-2.0' "$root/usr/share/doc/$package/copyright" || fail "the copyright names no Apache-2.0 licence"
grep -qx 'License: Apache-2.0' "$root/$site/qvcommand-1.0.0.dist-info/METADATA" || fail "the metadata names no Apache-2.0 licence"

hv=$work/hv
start_runner "$runner" "$hv" 5
probe='import qvcommand, sys
print(qvcommand.__file__)
with qvcommand.Channel(target=5) as channel:
    code = channel.run(["sh", "-c", "echo from the package; exit 3"], on_output=sys.stdout.write)
print(code)'
output=$(env -u QVCOMMAND_LIBRARY QV_HYPERVISOR_DIR="$hv" LD_LIBRARY_PATH="$library_dir" PYTHONPATH="$root/$site" \
  python3 -c "$probe") || fail "the unpacked binding does not run a command"
want_output="$root/$site/qvcommand/__init__.py
from the package
3"
[ "$output" = "$want_output" ] || fail "the unpacked binding printed '$output', not '$want_output'"
echo "ok: $package: fields, files and licence; a command run through the unpacked binding"
