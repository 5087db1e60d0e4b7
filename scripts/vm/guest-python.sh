# Adds Debian's Python 3 to a guest's staging tree, for make-guest
# --with-python: the interpreter and its standard library from Debian's
# packages, unpacked with dpkg-deb, and of the shared libraries only the
# ones its programs and extension modules load. Ansible's modules need more
# of the standard library than python3-minimal carries (json, shlex,
# shutil, base64), so libpython3.X-stdlib comes too; an extension module
# whose libraries are left out (curses, readline, sqlite, dbm, nis) is left
# out with them. The modules are compiled by the guest's own interpreter,
# run here (in the guest's tree by chroot, or through its own loader), so
# that no guest spends its emulated CPU compiling them on every boot.
# shellcheck shell=bash

# The packages whose files the guest gets whole.
python_packages() {
    local version=$1
    echo python3-minimal "python$version-minimal" "libpython$version-minimal" "libpython$version-stdlib"
}

# The packages that may supply shared libraries; only the ones needed are
# copied.
python_library_packages="libc6 libssl3 libexpat1 zlib1g libffi8 libbz2-1.0 liblzma5 libuuid1 libcrypt1"

# Parts of the packages a guest running modules has no use for.
python_pruned="usr/share/doc usr/share/man usr/share/lintian usr/share/binfmts usr/lib/binfmt.d"
python_pruned_library="test pydoc_data"

# Prints the shared objects ELF file $1 needs, by name.
python_needed() {
    readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}

is_elf() {
    [ "$(head -c 4 "$1" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ]
}

# add_python STAGING WORK: unpacks the packages (fetch from make-guest) into
# STAGING.
add_python() {
    local staging=$1 work=$2 version pkg deb libs name path found missing=() dropped=()
    # The python3-minimal of the archive names the version it depends on.
    version=$(apt-cache depends python3-minimal 2>/dev/null |
        sed -n 's/.*Depends: python\([0-9]*\.[0-9]*\)-minimal$/\1/p' | head -n 1)
    [ -n "$version" ] || die "apt knows no python3-minimal; run apt-get update"

    for pkg in $(python_packages "$version"); do
        deb=$(fetch "$pkg")
        dpkg-deb -x "$deb" "$staging"
    done
    for part in $python_pruned; do rm -rf "${staging:?}/$part"; done
    for part in $python_pruned_library; do rm -rf "${staging:?}/usr/lib/python$version/$part"; done

    libs="$work/python-libs"
    mkdir -p "$libs"
    for pkg in $python_library_packages; do
        deb=$(fetch "$pkg")
        dpkg-deb -x "$deb" "$libs"
    done

    # Where a shared object lives in the library packages, by its name; a
    # real file wins over a link of the same name (the loader is both).
    declare -A library_at=()
    while IFS= read -r path; do
        name=${path##*/}
        if [ -z "${library_at[$name]:-}" ] || [ ! -L "$path" ]; then
            library_at[$name]=${path#"$libs"/}
        fi
    done < <(find "$libs" \( -type f -o -type l \) -name '*.so*' | sort)

    # Every ELF file the Python packages put in the guest, and what they
    # need, transitively. An extension module that needs a library not
    # offered is removed.
    declare -A placed=()
    place_path() {
        local relative=$1 target dep
        [ -n "${placed[$relative]:-}" ] && return 0
        placed[$relative]=1
        mkdir -p "$staging/$(dirname "$relative")"
        cp -a "$libs/$relative" "$staging/$relative"
        if [ -L "$libs/$relative" ]; then
            # The link's target comes along, wherever the link points.
            target=$(readlink "$libs/$relative")
            case "$target" in
                /*) target=${target#/} ;;
                *) target=$(dirname "$relative")/$target ;;
            esac
            place_path "$(realpath -m -s --relative-to=/ "/$target")" || return 1
            return 0
        fi
        for dep in $(python_needed "$libs/$relative"); do
            place_library "$dep" || return 1
        done
    }
    place_library() {
        [ -n "${library_at[$1]:-}" ] || return 1
        place_path "${library_at[$1]}"
    }
    # The loader that every dynamic program names, at that path.
    [ -e "$libs/lib64/ld-linux-x86-64.so.2" ] || die "libc6 has no /lib64/ld-linux-x86-64.so.2"
    place_path lib64/ld-linux-x86-64.so.2
    while IFS= read -r path; do
        is_elf "$path" || continue
        found=1 missing=()
        for name in $(python_needed "$path"); do
            if ! place_library "$name"; then
                found=0; missing+=("$name")
            fi
        done
        if [ "$found" = 0 ]; then
            case "$path" in
                */lib-dynload/*) dropped+=("${path##*/}"); rm -f "$path" ;;
                *) die "${path#"$staging"} needs ${missing[*]}, which none of $python_library_packages has" ;;
            esac
        fi
    done < <(find "$staging/usr/bin" "$staging/usr/lib/python$version" -type f)
    # The loader finds the multiarch folders by the cache, as on Debian.
    mkdir -p "$staging/etc"
    printf '%s\n' /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu > "$staging/etc/ld.so.conf"
    ldconfig -r "$staging" 2>/dev/null || /sbin/ldconfig -r "$staging" ||
        die "ldconfig could not write the guest's loader cache"

    # The guest's interpreter, run here: in the guest's tree itself where
    # this user may chroot, else through the guest's loader and libraries.
    guest_python() {
        if [ "$(id -u)" = 0 ]; then
            PYTHONDONTWRITEBYTECODE=1 chroot "$staging" "/usr/bin/python$version" "$@"
        else
            PYTHONHOME="$staging/usr" PYTHONDONTWRITEBYTECODE=1 "$staging/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2" \
                --library-path "$staging/lib/x86_64-linux-gnu:$staging/usr/lib/x86_64-linux-gnu" \
                "$staging/usr/bin/python$version" "$@"
        fi
    }
    local tree=""
    [ "$(id -u)" = 0 ] || tree=$staging
    # Unchecked hashes: a compiled module is used as it is, whatever the
    # source's time stamp in the initramfs.
    guest_python -m compileall -q --invalidation-mode unchecked-hash \
        ${tree:+-s "$tree" -p /} "$tree/usr/lib/python$version" ||
        die "the guest's Python could not compile its standard library"
    # What Ansible's module wrapper and common code import, so an image
    # that lacks one fails here rather than in a playbook.
    guest_python -c 'import base64, datetime, errno, grp, json, locale, os, pwd, re, select, shlex, shutil, signal, socket, subprocess, syslog, tempfile, time, zipfile, zlib' ||
        die "the guest's Python lacks a module that Ansible's modules import"

    echo "make-guest: Python $version ($(python_packages "$version")), shared libraries: $(printf '%s\n' "${!placed[@]}" | sed 's|.*/||' | sort -u | tr '\n' ' ')"
    [ "${#dropped[@]}" = 0 ] || echo "make-guest: extension modules left out (their libraries are not in the guest): ${dropped[*]}"
}
