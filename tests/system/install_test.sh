#!/bin/bash
# The installed command finds its module wherever the tree is put: installs
# the build with `cmake --install --prefix` and with DESTDIR into scratch
# directories, moves one of them, and runs each installed isofs with no
# module named. A module that is not one is put at the installed place to
# prove that place is the one read; $ISOFS_MODULE and --module override it,
# --module the stronger.
#
# usage: install_test.sh CMAKE BUILD_DIR IMAGE

set -u
CMAKE=${1:?usage: install_test.sh CMAKE BUILD_DIR IMAGE}
BUILD=${2:?}
IMAGE=${3:?}
unset ISOFS_MODULE
WORK=$(mktemp -d /tmp/isofs-install-test.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

source "$(dirname "$0")/common.sh"

if ! "$CMAKE" --install "$BUILD" --prefix "$WORK/prefix" >"$WORK/log" 2>&1 ||
   ! DESTDIR="$WORK/destdir" "$CMAKE" --install "$BUILD" >>"$WORK/log" 2>&1; then
    fail "cmake --install" "$(cat "$WORK/log")"
    exit 1
fi
mv "$WORK/prefix" "$WORK/moved"

for root in "$WORK/moved" "$WORK/destdir"; do
    bin=$(find "$root" -path '*/bin/isofs' -type f)
    module=$(find "$root" -path '*/isofs/iso9660.so' -type f)
    if [ -z "$bin" ] || [ -z "$module" ]; then
        fail "installed files in $root" "$(cd "$root" && find . -type f)"
        continue
    fi
    expect "$root: runs from its installed place" 0 'Volume name: +"ISOFS_SAMPLE"' "$bin" info "$IMAGE"
    share=$(dirname "$(dirname "$bin")")/share
    expect "$root: man isofs" 0 '^ISOFS\(1\)' env MANWIDTH=80 man -M "$share/man" isofs
    expect "$root: man mount.fuse.isofs" 0 '^MOUNT.FUSE.ISOFS\(8\)' env MANWIDTH=80 man -M "$share/man" 8 mount.fuse.isofs
    for file in bash-completion/completions/isofs zsh/site-functions/_isofs; do
        expect "$root: $file installed" 0 '' test -f "$share/$file"
    done
    expect "$root: the mount helper installed" 0 '' test -x "$(dirname "$(dirname "$bin")")/sbin/mount.fuse.isofs"
    cp "$module" "$WORK/good.so"
    echo "not a module" >"$module"
    expect "$root: reads the installed module" 1 "^isofs: $module: " "$bin" info "$IMAGE"
    expect "$root: \$ISOFS_MODULE overrides it" 0 'ISOFS_SAMPLE' env ISOFS_MODULE="$WORK/good.so" "$bin" info "$IMAGE"
    expect "$root: --module overrides \$ISOFS_MODULE" 0 'ISOFS_SAMPLE' \
        env ISOFS_MODULE="$WORK/none.so" "$bin" info --module "$WORK/good.so" "$IMAGE"
    expect "$root: a missing \$ISOFS_MODULE is named" 1 "^isofs: $WORK/none.so: " \
        env ISOFS_MODULE="$WORK/none.so" "$bin" info "$IMAGE"
done

finish
