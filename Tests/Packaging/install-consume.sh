#!/usr/bin/env bash
# Installs the build tree with `cmake --install` into a fresh prefix, checks
# the layout and that the installed header compiles alone as C and C++ under
# strict warnings, builds Tests/Consumer (a C and a C++ program, and a C one
# of the transfer library) against it
# through the CMake package and through pkg-config, and runs a command with
# each build through a private runner taken from the installed copy.
#
#   install-consume.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

work=$(mktemp -d)
runner_pid=
cleanup() {
  stop_runner
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# The layout: GNUInstallDirs places, the soname links, the man pages.
pcfile=$(find "$prefix" -name qvvmcommand.pc)
[ -n "$pcfile" ] || fail "no qvvmcommand.pc installed"
libdir=$(dirname "$(dirname "$pcfile")")
for file in \
    "$libdir/libQV-VMCommand-Native.so.1.0.0" "$libdir/libQV-VMCommand-Native.so.1" "$libdir/libQV-VMCommand-Native.so" \
    "$libdir/libqv-win32-standin.so.1.0.0" "$libdir/libqv-win32-standin.so.1" "$libdir/libqv-win32-standin.so" \
    "$libdir/libqv-vmtransfer.so.1.0.0" "$libdir/libqv-vmtransfer.so.1" "$libdir/libqv-vmtransfer.so" \
    "$libdir/pkgconfig/qvvmtransfer.pc" "$prefix/include/qv/VMTransfer.h" \
    "$libdir/cmake/QVVMCommand/QVVMCommandConfig.cmake" "$libdir/cmake/QVVMCommand/QVVMCommandConfigVersion.cmake" \
    "$prefix/include/qv/VMCommand.h" \
    "$prefix/bin/vmcommand" "$prefix/bin/qv-guest-runner" "$prefix/bin/qv-vm-relay" \
    "$prefix/share/man/man1/vmcommand.1.gz" "$prefix/share/man/man1/qv-guest-runner.1.gz" \
    "$prefix/share/man/man1/qv-vm-relay.1.gz" \
    "$prefix/lib/systemd/system/qv-guest-runner@.service" "$prefix/lib/udev/rules.d/60-qv-guest-runner.rules" \
    "$prefix/share/doc/QVVMCommand/LICENSE"; do
  [ -e "$file" ] || fail "not installed: ${file#"$prefix"/}"
done
for library in libQV-VMCommand-Native libqv-win32-standin libqv-vmtransfer; do
  soname=$(readelf -d "$libdir/$library.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "$library.so.1" ] || fail "$library has SONAME '$soname'"
done
echo "ok: layout under ${libdir#"$prefix"/}"
cmp -s "$prefix/share/doc/QVVMCommand/LICENSE" /usr/share/common-licenses/Apache-2.0 \
  || fail "the installed LICENSE is not the Apache License 2.0"

# The header alone, as each language a caller may use; the program calls
# what it declares, so a missing declaration fails too.
printf '#include <qv/VMCommand.h>\nint main(void) { return CloseHandle(CommandAttach(1, 1)) + (int)GetLastError(); }\n' \
  >"$work/header.c"
cp "$work/header.c" "$work/header.cpp"
printf '#include <qv/VMTransfer.h>\nint main(void) { return QvIsReservedProgram("x") + QvGet(0, 1, "a", "b", 0, 0, 0); }\n' \
  >"$work/transfer-header.c"
cp "$work/transfer-header.c" "$work/transfer-header.cpp"
strict=(-Wall -Wextra -pedantic -Werror -fsyntax-only -I"$prefix/include")
for language in c:gcc:c99 c:gcc:c11 c:clang:c99 cpp:g++:c++11 cpp:g++:c++17 cpp:clang++:c++17; do
  IFS=: read -r suffix compiler standard <<<"$language"
  command -v "$compiler" >/dev/null || continue
  for header in header transfer-header; do
    "$compiler" -std="$standard" "${strict[@]}" "$work/$header.$suffix" 2>"$work/header.log" \
      || { cat "$work/header.log"; fail "the installed $header does not compile alone with $compiler -std=$standard"; }
  done
  echo "ok: the headers compile alone with $compiler -std=$standard"
done

export LD_LIBRARY_PATH=$libdir
hv=$work/hv
start_runner "$prefix/bin/qv-guest-runner" "$hv" 7
export QV_HYPERVISOR_DIR=$hv

for way in cmake pkg-config; do
  tree=$work/consumer-$way
  PKG_CONFIG_PATH=$libdir/pkgconfig cmake -S "$source/Tests/Consumer" -B "$tree" -G Ninja \
    -DQV_CONSUME_WITH=$way -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure-$way.log" \
    || { cat "$work/configure-$way.log"; fail "consumer ($way) does not configure"; }
  cmake --build "$tree" >"$work/build-$way.log" \
    || { cat "$work/build-$way.log"; fail "consumer ($way) does not build"; }
  for consumer in qv-consumer-c qv-consumer; do
    expect_run "hello from $way" 0 "$tree/$consumer" 7 echo "hello from $way"
    expect_run "out" 3 "$tree/$consumer" 7 sh -c 'echo out; exit 3'
  done
  expect_run "set by $way" 0 "$tree/qv-transfer-consumer" 7 "QV_CONSUMED=set by $way" printenv QV_CONSUMED
done

# The installed vmcommand reaches the same runner, and serves an unserved
# target with the private runner it finds beside itself.
expect_run "served" 0 "$prefix/bin/vmcommand" --no-local --target 7 run -- echo served
expect_run "private" 4 "$prefix/bin/vmcommand" --local --target 8 run -- sh -c 'echo private; exit 4'

# Without the runner beside it, the local default names the package to install.
rm "$prefix/bin/qv-guest-runner"
code=0
"$prefix/bin/vmcommand" --local --target 8 run -- true 2>"$work/no-runner.log" || code=$?
[ "$code" != 0 ] || fail "vmcommand ran a local command with no runner to run it"
grep -q "install the package qv-guest-runner" "$work/no-runner.log" \
  || { cat "$work/no-runner.log"; fail "vmcommand without a runner does not say which package to install"; }
echo "ok: without a runner: exit $code, $(cat "$work/no-runner.log")"
