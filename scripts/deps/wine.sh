#!/usr/bin/env bash
# Cross compiler and 32-bit Wine for the Windows DLL and its Wine suite.
# Idempotent, non-interactive, runs as root.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mapfile -t packages < <(grep -v '^[[:space:]]*\(#\|$\)' "${here}/wine.txt")

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "${package}" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("${package}")
    fi
done
if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi

# The i386 package lists exist only after an update made with the
# architecture added.
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
