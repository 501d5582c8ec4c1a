#!/bin/bash
# The mount's watcher (isofs-watch): SIGKILL cannot be caught, so each mount
# starts a process that takes the mount down once its server is gone. It
# knows its mount by the mount's id and its FUSE connection's device, not
# by the path: the mount goes after a parent of the mount point was
# renamed; it pins nothing (a plain umount goes through); it never detaches
# another mount that stands where its own stood. Without it
# (noauto_unmount) a killed server's mount stays behind, not connected.
# Needs root and /dev/fuse; exits 77 (skipped) without them.
#
# usage: watcher_test.sh ISOFS_BINARY

set -u
ISOFS=${1:?usage: watcher_test.sh ISOFS_BINARY}
HERE=$(cd "$(dirname "$0")" && pwd)
SKIP=77

skip() { echo "SKIP: $*"; exit $SKIP; }
[ "$(id -u)" = 0 ] || skip "needs root (mounts)"
[ -c /dev/fuse ] || skip "needs /dev/fuse"
for tool in genisoimage python3 findmnt; do
    command -v "$tool" >/dev/null || skip "needs $tool"
done

WORK=$(mktemp -d /tmp/isofs-watcher-test.XXXXXX)
MOUNTS=()
cleanup() {
    local m
    for m in "${MOUNTS[@]}"; do
        while findmnt -rn --mountpoint "$m" >/dev/null 2>&1; do umount -l "$m" 2>/dev/null || break; done
    done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

. "$HERE/common.sh"

gone() { python3 "$HERE/wait_mount.py" --gone "$1"; }
ended() { timeout 10 tail --pid="${1:-1}" -f /dev/null; }
# A listing needs the server (a stat may be answered from the kernel's cache).
not_connected() { ls -a "$1" 2>&1 | grep -q 'not connected'; }

mkdir -p "$WORK/src"
printf 'hello, world\n' >"$WORK/src/hello.txt"
IMAGE="$WORK/disc.iso"
genisoimage -quiet -R -o "$IMAGE" "$WORK/src" || { echo "FAIL: genisoimage"; exit 1; }

# The watcher holds none of the caller's streams (a command substitution
# of isofs mount returns) and ends after an orderly unmount.
killed="$WORK/mnt-killed"
mkdir -p "$killed"
MOUNTS+=("$killed")
out=$(timeout 20 "$ISOFS" mount "$IMAGE" "$killed" 2>&1)
check "a command substitution of isofs mount returns, the mount in place" \
    test "$?:$out:$(findmnt -rn -o FSTYPE --mountpoint "$killed")" = "0::fuse.isofs"
pid=$(process_of "$killed" isofs-watch)
check "one watcher per mount" test -n "$pid"
check "isofs umount" "$ISOFS" umount "$killed"
check "the watcher ends after an orderly unmount" ended "$pid"

# A server killed with SIGKILL: its mount goes.
if "$ISOFS" mount "$IMAGE" "$killed"; then
    kill -s KILL "$(server_pid "$killed")"
    check "killed: the mount of a server killed with SIGKILL goes" gone "$killed"
else
    fail "killed: mount"
fi

# The watcher pins nothing of the mount: a plain umount goes through, and
# the watcher ends.
if "$ISOFS" mount "$IMAGE" "$killed"; then
    pid=$(process_of "$killed" isofs-watch)
    check "plain umount: goes through beside the watcher" umount "$killed"
    check "plain umount: the watcher ends" ended "$pid"
else
    fail "plain umount: mount"
fi

# A parent of the mount point renamed, then the server killed: the mount
# goes where it stands now.
mkdir -p "$WORK/before/mnt"
if "$ISOFS" mount "$IMAGE" "$WORK/before/mnt"; then
    MOUNTS+=("$WORK/after/mnt")
    pid=$(server_pid "$WORK/before/mnt")
    mv "$WORK/before" "$WORK/after"
    kill -s KILL "$pid"
    check "renamed: the mount of the killed server goes from its new place" gone "$WORK/after/mnt"
else
    fail "renamed: mount"
fi

# Another mount where the watched one stood: the watcher's mount was
# detached behind its back (its server stopped meanwhile), a mount of a
# server killed without a watcher (noauto_unmount) put in its place. When
# the first server is killed its watcher leaves that other mount alone.
other="$WORK/mnt-other"
mkdir -p "$other"
MOUNTS+=("$other")
if "$ISOFS" mount "$IMAGE" "$other"; then
    first=$(server_pid "$other")
    watcher=$(process_of "$other" isofs-watch)
    kill -s STOP "$first"
    umount -l "$other"
    if "$ISOFS" mount -o noauto_unmount "$IMAGE" "$other"; then
        second=$(process_of "$other" isofs "$first")
        kill -s KILL "$second"
        ended "$second"
        kill -s KILL "$first"
        check "other mount: the first server's watcher ends" ended "$watcher"
        check "other mount: the mount standing there stays, not connected" not_connected "$other"
        check "other mount: isofs umount takes it" "$ISOFS" umount "$other"
    else
        kill -s KILL "$first"
        fail "other mount: the second mount"
    fi
else
    fail "other mount: mount"
fi

# Without the watcher the mount stays behind answering "Transport endpoint
# is not connected", and isofs umount takes it away.
kept="$WORK/mnt-kept"
mkdir -p "$kept"
MOUNTS+=("$kept")
if "$ISOFS" mount -o noauto_unmount "$IMAGE" "$kept"; then
    pid=$(server_pid "$kept")
    kill -s KILL "$pid"
    ended "$pid"
    check "killed, noauto_unmount: the mount stays, not connected" not_connected "$kept"
    check "killed, noauto_unmount: isofs umount" "$ISOFS" umount "$kept"
else
    fail "noauto_unmount: mount"
fi

echo "passed: $PASSED, failed: $FAILED"
[ "$FAILED" = 0 ]
