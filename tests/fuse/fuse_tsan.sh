#!/bin/bash
# Concurrent readers of one mount served by a ThreadSanitizer build of
# `isofs mount`: four readers of one large file and a few of small ones,
# with listings alongside (the server held to 16 inodes, so that it asks
# the kernel to drop entries all the while), each checked byte for byte
# against the tree the image was mastered from. Fails on a wrong byte, a failed reader, or any
# report from the sanitizer (the server then exits with its status). Then,
# with the tests' image builder in $ISOFS_CRAFT, walkers racing through a
# disc whose directories share subdirectories.
# Needs root and /dev/fuse; exits 77 (skipped) without them.
#
# usage: fuse_tsan.sh ISOFS_BINARY MODULE

set -u
ISOFS=${1:?usage: fuse_tsan.sh ISOFS_BINARY MODULE}
export ISOFS_MODULE=${2:?usage: fuse_tsan.sh ISOFS_BINARY MODULE}

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
[ -c /dev/fuse ] || skip "needs /dev/fuse"
for tool in xorriso fusermount3 findmnt python3; do
    command -v "$tool" >/dev/null || skip "needs $tool"
done

WORK=$(mktemp -d /tmp/isofs-fuse-tsan.XXXXXX)
# The tests here are of the base reading: every run of the command asks
# for it (exec, so the process is the command itself). ISOFS_FULL reads with
# the command's defaults.
ISOFS_FULL=$ISOFS
ISOFS=$WORK/isofs
printf '#!/bin/sh\nexec "%s" -o plain "$@"\n' "$ISOFS_FULL" >"$ISOFS"
chmod 0755 "$ISOFS"
MNT="$WORK/mnt"
cleanup() {
    if findmnt -rn --mountpoint "$MNT" >/dev/null 2>&1; then
        fusermount3 -u "$MNT" 2>/dev/null || umount -l "$MNT" 2>/dev/null
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

SRC="$WORK/src"
mkdir -p "$SRC"
head -c 24M /dev/urandom >"$SRC/big.bin"
for d in $(seq -w 1 40); do
    mkdir "$SRC/d$d"
    for f in 1 2 3; do head -c $((10#$d * 331 * f)) /dev/urandom >"$SRC/d$d/f$f"; done
done
xorriso -as mkisofs -quiet -R -o "$WORK/tree.iso" "$SRC" 2>"$WORK/xorriso.log" || { cat "$WORK/xorriso.log"; exit 1; }

mkdir -p "$MNT"
TSAN_OPTIONS="halt_on_error=1 exitcode=66 log_path=$WORK/tsan ${TSAN_OPTIONS:-}" \
    "$ISOFS" mount -f --max-inodes 16 "$WORK/tree.iso" "$MNT" >"$WORK/server.log" 2>&1 &
server=$!
python3 "$(dirname "$0")/wait_mount.py" "$MNT" "$server"
findmnt -rn --mountpoint "$MNT" >/dev/null || { echo "FAIL: not mounted"; cat "$WORK/server.log"; exit 1; }

readers=()
for i in 1 2 3 4; do
    cmp "$SRC/big.bin" "$MNT/big.bin" >"$WORK/reader-$i.log" 2>&1 &
    readers+=($!)
done
for i in 5 6; do
    diff -r "$SRC" "$MNT" >"$WORK/reader-$i.log" 2>&1 &
    readers+=($!)
done
python3 - "$SRC" "$MNT" >"$WORK/reader-7.log" 2>&1 <<'EOF' &
import os, random, sys
src, mnt = sys.argv[1:]
rng = random.Random(3)
a = os.open(os.path.join(src, "big.bin"), os.O_RDONLY)
b = os.open(os.path.join(mnt, "big.bin"), os.O_RDONLY)
size = os.fstat(a).st_size
for _ in range(200):
    off = rng.randrange(0, size)
    n = rng.choice([1, 2047, 4096, 65536, 1 << 20])
    assert os.pread(a, n, off) == os.pread(b, n, off), (off, n)
for _ in range(3):
    for d in sorted(os.listdir(mnt)):
        if d.startswith("d"):
            assert sorted(os.listdir(os.path.join(mnt, d))) == ["f1", "f2", "f3"], d
EOF
readers+=($!)

failed=0
for p in "${readers[@]}"; do wait "$p" || failed=1; done
[ $failed = 0 ] || { echo "FAIL: a reader failed"; head -n 5 "$WORK"/reader-*.log; }
fusermount3 -u "$MNT" 2>/dev/null || umount "$MNT"
wait $server
status=$?
if [ $status != 0 ] || ls "$WORK"/tsan* >/dev/null 2>&1; then
    echo "FAIL: the server exited with $status"
    cat "$WORK"/tsan* "$WORK/server.log" 2>/dev/null | head -60
    failed=1
fi
[ $failed = 0 ] && echo "ok: concurrent readers of one mount under ThreadSanitizer"

# Walkers racing through a disc whose directories share subdirectories (two
# entries in each of 20 directories lead to the next one): each directory
# is decided once, whichever request meets it first, the other ways in are
# links, and every walker sees each directory once. Needs the tests' image
# builder ($ISOFS_CRAFT).
if [ -n "${ISOFS_CRAFT:-}" ]; then
    python3 "$(dirname "$0")/../support/craft_iso.py" shared-subdirectories 20 "$WORK/shared.iso"
    TSAN_OPTIONS="halt_on_error=1 exitcode=66 log_path=$WORK/tsan-shared ${TSAN_OPTIONS:-}" \
        "$ISOFS" mount -f --max-inodes 16 "$WORK/shared.iso" "$MNT" >"$WORK/server-shared.log" 2>&1 &
    server=$!
    python3 "$(dirname "$0")/wait_mount.py" "$MNT" "$server"
    walkers=()
    for i in 1 2 3 4; do
        (cd "$MNT" && timeout 120 find . -type d) >"$WORK/walker-$i.log" 2>&1 &
        walkers+=($!)
    done
    (timeout 120 tar -C "$MNT" -cf - . | tar -tf - | grep -c 'end.txt$') >"$WORK/walker-5.log" 2>&1 &
    walkers+=($!)
    for p in "${walkers[@]}"; do wait "$p" || { echo "FAIL: a walker failed"; failed=1; }; done
    for i in 1 2 3 4; do
        n=$(wc -l <"$WORK/walker-$i.log")
        [ "$n" = 21 ] || { echo "FAIL: walker $i saw $n directories, not 21"; head -5 "$WORK/walker-$i.log"; failed=1; }
    done
    [ "$(cat "$WORK/walker-5.log")" = 1 ] || { echo "FAIL: tar did not hold end.txt once"; failed=1; }
    fusermount3 -u "$MNT" 2>/dev/null || umount "$MNT"
    wait $server
    status=$?
    if [ $status != 0 ] || ls "$WORK"/tsan-shared* >/dev/null 2>&1; then
        echo "FAIL: the server of the shared disc exited with $status"
        cat "$WORK"/tsan-shared* "$WORK/server-shared.log" 2>/dev/null | head -60
        failed=1
    fi
    [ $failed = 0 ] && echo "ok: concurrent walkers of directories that share subdirectories under ThreadSanitizer"
fi
exit $failed
