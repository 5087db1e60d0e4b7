#!/bin/bash
# Builds the qv-guest-runner package as a user builds it (CPack in a tree
# configured for /usr, only the runner's component) and the Debian guest
# with it installed (scripts/vm/make-debian-guest, whose debootstrapped base
# is cached in the image folder).
#
#   build-image.sh SOURCE_DIR PACKAGE_TREE IMAGE_DIR
set -euo pipefail
source_dir=$1
tree=$2
images=$3

if [ "$(id -u)" != 0 ]; then
    echo "build-image: debootstrap and chroot need root; not run"
    exit 77
fi
mkdir -p "$tree"
generator=()
if [ ! -f "$tree/CMakeCache.txt" ] && command -v ninja > /dev/null; then
    generator=(-G Ninja)
fi
# A shared machine: as many jobs as the caller allows, a few if it says not.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-6}
# Packaging builds only what the package holds: no tests, no `all` first.
cmake -S "$source_dir" -B "$tree" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX=/usr -DQV_SYSTEMD_UNIT_DIR=/lib/systemd/system \
    -DQV_UDEV_RULES_DIR=/lib/udev/rules.d -DBUILD_TESTING=OFF \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON > "$tree.configure.log" 2>&1 ||
    { cat "$tree.configure.log" >&2; exit 1; }
cmake --build "$tree" --target qv-guest-runner man/qv-guest-runner.1.gz qv-debian-changelog
rm -f "$tree"/qv-guest-runner_*.deb
(cd "$tree" && cpack -G DEB -D CPACK_COMPONENTS_ALL=runner > cpack.log 2>&1) ||
    { cat "$tree/cpack.log" >&2; exit 1; }
deb=$(ls "$tree"/qv-guest-runner_*.deb)
"$source_dir/scripts/vm/make-debian-guest" --deb "$deb" --out "$images"
