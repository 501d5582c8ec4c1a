#!/bin/bash
# mount(8) and fstab over the installed tree: the build is installed into a
# scratch prefix, and in a private mount namespace of its own (so that
# nothing outside it changes) the installed mount.fuse.isofs is put where
# mount(8) looks for helpers (/sbin) and a scratch fstab over /etc/fstab.
# Then: `mount -t fuse.isofs` of a relative image path, an fstab line through
# `mount -T`, generic mount options, an unknown one refused, and an
# unprivileged user (nobody) mounting `user` lines and reading a 0600 file of
# another owner with uid= set to itself. The image is mastered by xorriso
# from a tree built here. Needs root, /dev/fuse and overlayfs; exits 77
# (skipped) without them.
#
# usage: mount_test.sh CMAKE BUILD_DIR

set -u
CMAKE=${1:?usage: mount_test.sh CMAKE BUILD_DIR}
BUILD=${2:?}
SKIP=77
skip() { echo "SKIP: $*"; exit $SKIP; }

if [ -z "${ISOFS_MOUNT_TEST_INSIDE:-}" ]; then
    [ "$(id -u)" = 0 ] || skip "needs root (mount namespaces, mount(8) as root and as a user)"
    [ -c /dev/fuse ] || skip "needs /dev/fuse"
    for tool in unshare xorriso fusermount3 setpriv findmnt mount umount; do
        command -v "$tool" >/dev/null || skip "needs $tool"
    done
    export ISOFS_MOUNT_TEST_INSIDE=1
    exec unshare --mount --propagation private bash "$0" "$@"
fi

unset ISOFS_MODULE
export LC_ALL=C
WORK=$(mktemp -d /tmp/isofs-mount-test.XXXXXX)
chmod 0755 "$WORK"   # the user below reaches the image and the mount points
USER_ID=65534        # nobody
MOUNTS=()
cleanup() {
    local m
    for m in "${MOUNTS[@]}"; do
        findmnt -rn --mountpoint "$m" >/dev/null 2>&1 && umount -l "$m" 2>/dev/null
    done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

source "$(dirname "$0")/common.sh"
as_user() { setpriv --reuid="$USER_ID" --regid="$USER_ID" --clear-groups "$@"; }
newdir() { mkdir -p "$WORK/$1" && MOUNTS+=("$WORK/$1") && echo "$WORK/$1"; }
mounted() { findmnt -rn -o "$2" --mountpoint "$1"; }

# ---- the installed tree, as mount(8) finds it ----
if ! "$CMAKE" --install "$BUILD" --prefix "$WORK/prefix" >"$WORK/install.log" 2>&1; then
    fail "cmake --install" "$(cat "$WORK/install.log")"
    exit 1
fi
HELPER=$(find "$WORK/prefix" -name mount.fuse.isofs -type f)
[ -x "$HELPER" ] || { fail "installed helper" "$(find "$WORK/prefix")"; exit 1; }
mkdir "$WORK/sbin"
# A link: the helper finds the command relative to its own file.
ln -s "$HELPER" "$WORK/sbin/mount.fuse.isofs"
mount -t overlay overlay -o "lowerdir=$WORK/sbin:/usr/sbin" /usr/sbin 2>"$WORK/overlay.log" ||
    skip "needs overlayfs: $(cat "$WORK/overlay.log")"
[ -x /sbin/mount.fuse.isofs ] || skip "/sbin is not /usr/sbin"
# The user mounts through fusermount3, which opens /dev/fuse with the user's
# rights: where only root may, a node the user may open stands in for it.
if ! as_user sh -c ': <>/dev/fuse' 2>/dev/null; then
    mknod -m 0666 "$WORK/fuse" c 10 229 && mount --bind "$WORK/fuse" /dev/fuse ||
        skip "cannot give the user /dev/fuse"
fi

# ---- the image: a tree with files only their owner may read ----
TREE="$WORK/tree"
mkdir -p "$TREE/private"
printf 'for everyone\n' >"$TREE/public.txt"
printf 'for uid 1234 only\n' >"$TREE/private/secret.txt"
chmod 0644 "$TREE/public.txt"
chmod 0700 "$TREE/private"
chmod 0600 "$TREE/private/secret.txt"
chown -R 1234:1234 "$TREE"
IMAGE="$WORK/disc.iso"
xorriso -as mkisofs -quiet -R -o "$IMAGE" "$TREE" 2>"$WORK/xorriso.log" || { cat "$WORK/xorriso.log"; exit 1; }
chmod 0644 "$IMAGE"

# ---- mount -t fuse.isofs, from a relative path ----
MNT=$(newdir mnt-type)
expect "mount -t fuse.isofs disc.iso" 0 '' sh -c "cd '$WORK' && mount -t fuse.isofs disc.iso '$MNT'"
expect "findmnt: the source is the absolute image path" 0 "^$IMAGE fuse.isofs\$" mounted "$MNT" SOURCE,FSTYPE
expect "df: the same source" 0 "^$IMAGE\$" df --output=source "$MNT"
expect "the files are the tree's" 0 '' cmp "$TREE/public.txt" "$MNT/public.txt"
expect "umount" 0 '' umount "$MNT"
expect "umount leaves nothing mounted" 1 '^$' mounted "$MNT" SOURCE

# ---- generic options as mount(8) and fstab give them ----
expect "generic mount options and the module's are taken" 0 '' mount -t fuse.isofs "$IMAGE" "$MNT" \
    -o ro,rw,defaults,auto,noauto,nofail,_netdev,nosuid,nodev,noexec,relatime,noatime,loop,x-systemd.automount,comment=x,all
expect "  and passed on where they mean something" 0 '(^|,)noexec(,|$)' mounted "$MNT" OPTIONS
umount "$MNT"
for bad in bogus rw,bogus,nofail; do
    expect "unknown option refused through mount(8): -o $bad" 2 "^isofs: unknown mount option 'bogus'\$" \
        mount -t fuse.isofs "$IMAGE" "$MNT" -o "$bad"
done
expect "unknown option refused by isofs mount" 2 "^isofs: unknown mount option 'bogus'\$" \
    "$WORK/prefix/bin/isofs" mount -o bogus "$IMAGE" "$MNT"
# Known names with values that cannot be had: a usage error each.
while read -r option why; do
    expect "refused: -o $option" 2 "^isofs: -o: $option: $why\$" "$WORK/prefix/bin/isofs" mount -o "$option" "$IMAGE" "$MNT"
done <<'EOF'
uid=no-such-user-here not a user id or name
uid=4294967295 not a user id or name
gid=-1 not a group id or name
mode=0999 not an octal mode of at most 07777
dmode=10000 not an octal mode of at most 07777
mode= not an octal mode of at most 07777
max_read=-1 not a count
subtype=other the subtype is always isofs
rw the file system is read-only
EOF
expect "  nothing mounted" 1 '^$' mounted "$MNT" SOURCE

# ---- an fstab line ----
FSTAB="$WORK/fstab"
MNT_FSTAB=$(newdir mnt-fstab)
printf '%s %s fuse.isofs ro,nofail,allow_other 0 0\n' "$IMAGE" "$MNT_FSTAB" >"$FSTAB"
expect "mount -T FSTAB DIR" 0 '' mount -T "$FSTAB" "$MNT_FSTAB"
expect "  mounted with allow_other" 0 "^$IMAGE fuse.isofs .*allow_other" mounted "$MNT_FSTAB" SOURCE,FSTYPE,OPTIONS
expect "  another user reads what the disc lets everyone read" 0 '^for everyone$' as_user cat "$MNT_FSTAB/public.txt"
expect "  but not what it keeps for its owner" 1 'Permission denied' as_user cat "$MNT_FSTAB/private/secret.txt"
expect "  umount DIR" 0 '' umount "$MNT_FSTAB"

# ---- readings: every one by default, the base reading with plain ----
# A disc without Rock Ridge: its README is recorded "README." and shown
# without the separator dot unless the line asks for the base reading.
mkdir -p "$WORK/plain-tree" && echo readme >"$WORK/plain-tree/README"
genisoimage -quiet -o "$WORK/plain.iso" "$WORK/plain-tree" 2>"$WORK/genisoimage.log" || { cat "$WORK/genisoimage.log"; exit 1; }
MNT_FULL=$(newdir mnt-full)
MNT_BASE=$(newdir mnt-base)
{
    printf '%s %s fuse.isofs ro,nofail 0 0\n' "$WORK/plain.iso" "$MNT_FULL"
    printf '%s %s fuse.isofs ro,nofail,plain 0 0\n' "$WORK/plain.iso" "$MNT_BASE"
} >"$FSTAB"
expect "fstab: a line with no reading" 0 '' mount -T "$FSTAB" "$MNT_FULL"
expect "  reads every reading: README" 0 '^README$' ls "$MNT_FULL"
expect "fstab: a line with plain" 0 '' mount -T "$FSTAB" "$MNT_BASE"
expect "  reads the base reading: README." 0 '^README\.$' ls "$MNT_BASE"
expect "  umount" 0 '' umount "$MNT_BASE"
expect "mount -t fuse.isofs -o plain,names" 0 '' mount -t fuse.isofs "$WORK/plain.iso" "$MNT_BASE" -o plain,names
expect "  puts one reading back: README" 0 '^README$' ls "$MNT_BASE"
umount "$MNT_FULL"
umount "$MNT_BASE"

# ---- user lines: an unprivileged user mounts, reads as owner, unmounts ----
PLAIN=$(newdir user-plain)
OWN=$(newdir user-own)
MODES=$(newdir user-modes)
chown "$USER_ID" "$PLAIN" "$OWN" "$MODES"
{
    printf '%s %s fuse.isofs user,noauto 0 0\n' "$IMAGE" "$PLAIN"
    printf '%s %s fuse.isofs user,noauto,uid=%s,gid=%s 0 0\n' "$IMAGE" "$OWN" "$USER_ID" "$USER_ID"
    printf '%s %s fuse.isofs users,noauto,uid=nobody,mode=0400,dmode=0500 0 0\n' "$IMAGE" "$MODES"
} >"$FSTAB"
# mount(8) reads only /etc/fstab for a user: the scratch one stands there in
# this namespace.
mount --bind "$FSTAB" /etc/fstab

expect "user: mount DIR of a user line" 0 '' as_user mount "$PLAIN"
expect "  the disc's owners and modes hold" 1 'Permission denied' as_user cat "$PLAIN/private/secret.txt"
expect "  umount DIR by the user" 0 '' as_user umount "$PLAIN"

expect "user: mount DIR of a line with uid= and gid= set to the user" 0 '' as_user mount "$OWN"
expect "  the files are shown as the user's" 0 "^$USER_ID $USER_ID 600\$" as_user stat -c '%u %g %a' "$OWN/private/secret.txt"
expect "  the 0600 file of uid 1234 reads" 0 '^for uid 1234 only$' as_user cat "$OWN/private/secret.txt"
expect "  umount DIR by the user" 0 '' as_user umount "$OWN"
expect "  nothing left mounted" 1 '^$' mounted "$OWN" SOURCE

expect "user: mount DIR of a users line with mode= and dmode=" 0 '' as_user mount "$MODES"
expect "  files take mode=, directories dmode=" 0 '^400 500$' \
    as_user sh -c "stat -c %a '$MODES/private/secret.txt' | tr '\\n' ' '; stat -c %a '$MODES/private'"
expect "  the file reads" 0 '^for uid 1234 only$' as_user cat "$MODES/private/secret.txt"
expect "  umount DIR by the user" 0 '' as_user umount "$MODES"

# ---- a user's mount: fusermount3's complaint in one line; a killed server's mount goes ----
# fusermount3 lets a user give allow_other only with user_allow_other in
# /etc/fuse.conf: a scratch one without it stands there in this namespace.
KILLED=$(newdir user-killed)
chown "$USER_ID" "$KILLED"
: >"$WORK/fuse.conf"
if mount --bind "$WORK/fuse.conf" /etc/fuse.conf 2>/dev/null; then
    out=$(as_user "$WORK/prefix/bin/isofs" mount -o allow_other "$IMAGE" "$KILLED" 2>&1)
    rc=$?
    if [ "$rc $(printf '%s\n' "$out" | wc -l)" = "1 1" ] &&
       grep -q "^isofs: $KILLED: fusermount3: option allow_other only allowed if 'user_allow_other' is set" <<<"$out"; then
        pass "user: allow_other refused by fusermount3: exit 1, its reason in one line"
    else
        fail "user: allow_other refused by fusermount3: exit 1, its reason in one line" "exit $rc: $out"
    fi
    expect "  nothing mounted" 1 '^$' mounted "$KILLED" SOURCE
fi
expect "user: isofs mount" 0 '' as_user "$WORK/prefix/bin/isofs" mount "$IMAGE" "$KILLED"
for pid in $(pgrep -u "$USER_ID" -f -- " $KILLED\$"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = isofs ] && kill -s KILL "$pid"
done
expect "  the server killed with SIGKILL, its mount goes" 0 '' \
    python3 "$(dirname "$0")/../fuse/wait_mount.py" --gone "$KILLED"

finish
