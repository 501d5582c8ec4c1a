#!/bin/bash
# The Debian package, built by the documented command (scripts/package,
# which also holds it to no lintian error), unpacked into a scratch root and
# run from there: the command reads the sample with the packaged module,
# the manual pages and the helper are where man(1) and mount(8) look, the
# binaries carry no debug information and the runtime dependencies are
# declared. Needs debhelper, lintian and the build dependencies; exits 77
# (skipped) without them.
#
# usage: package_test.sh SOURCE_DIR

set -u
SRC=${1:?usage: package_test.sh SOURCE_DIR}
SKIP=77
for tool in dpkg-buildpackage dh lintian dpkg-deb readelf man; do
    command -v "$tool" >/dev/null || { echo "SKIP: needs $tool"; exit $SKIP; }
done
unset ISOFS_MODULE
export LC_ALL=C
WORK=$(mktemp -d /tmp/isofs-package-test.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

source "$(dirname "$0")/common.sh"

if ! "$SRC/scripts/package" "$WORK/dist" >"$WORK/package.log" 2>&1; then
    fail "scripts/package" "$(tail -n 30 "$WORK/package.log")"
    exit 1
fi
pass "scripts/package builds, lintian finds no error"
version=$(cd "$SRC" && dpkg-parsechangelog -S Version)
deb=$(ls "$WORK"/dist/isofs_"$version"_*.deb)
expect "a debug package beside it" 0 '' ls "$WORK"/dist/isofs-dbgsym_"$version"_*.deb
expect "depends on fuse3" 0 '(^|, )fuse3(,|$)' dpkg-deb -f "$deb" Depends
expect "depends on libfuse3-3" 0 '(^|, )libfuse3-3( |,|$)' dpkg-deb -f "$deb" Depends
# The libraries isofs loads when first needed are no NEEDED entries, which
# the package's shlibs would find: it names each.
for library in libcurl4 libssl3 liblzma5 libflac12; do
    expect "depends on $library" 0 "(^|, )$library( |,|$)" dpkg-deb -f "$deb" Depends
done

ROOT=$WORK/root
dpkg-deb -x "$deb" "$ROOT"
ISOFS=$ROOT/usr/bin/isofs
MODULE=$(find "$ROOT/usr/lib" -name iso9660.so)
expect "the command's version is the package's" 0 "^isofs ${version//./\\.}\$" "$ISOFS" --version
expect "isofs info on the sample from the installed paths" 0 'Volume name: +"ISOFS_SAMPLE"' \
    "$ISOFS" info "$SRC/sample/sample.iso"
expect "man isofs" 0 '^ISOFS\(1\)' env MANWIDTH=80 man -M "$ROOT/usr/share/man" isofs
expect "man mount.fuse.isofs" 0 '^MOUNT.FUSE.ISOFS\(8\)' env MANWIDTH=80 man -M "$ROOT/usr/share/man" 8 mount.fuse.isofs
expect "the helper where mount(8) looks" 0 '' test -x "$ROOT/sbin/mount.fuse.isofs"
expect "bash completion" 0 '' test -f "$ROOT/usr/share/bash-completion/completions/isofs"
expect "zsh completion" 0 '' test -f "$ROOT/usr/share/zsh/vendor-completions/_isofs"
for library in libcurl libcrypto liblzma libFLAC; do
    if readelf -d "$ISOFS" | grep NEEDED | grep -q "\[$library\."; then
        fail "isofs links $library, which it loads when first needed"
    else
        pass "isofs does not link $library"
    fi
done
for binary in "$ISOFS" "$MODULE"; do
    if readelf -S "$binary" | grep -q '\.debug_'; then
        fail "$binary carries debug information"
    else
        pass "$binary is stripped"
    fi
done

finish
