#!/bin/bash
# End-to-end test of `isofs mount`: images mastered at test time by
# genisoimage and xorriso from a tree built here (with pinned times and
# owners), a loop device and a Video CD .cue sheet, mounted over FUSE and
# checked with ordinary tools against the tree. Needs root and /dev/fuse;
# exits 77 (skipped) without them. Every mount is undone from the EXIT trap.
#
# usage: fuse_test.sh ISOFS_BINARY

set -u
ISOFS=${1:?usage: fuse_test.sh ISOFS_BINARY}
HERE=$(cd "$(dirname "$0")" && pwd)
SKIP=77

skip() { echo "SKIP: $*"; exit $SKIP; }
[ "$(id -u)" = 0 ] || skip "needs root (mounts, loop devices, other users)"
[ -c /dev/fuse ] || skip "needs /dev/fuse"
[ -f "${ISOFS_REFUSE_INIT_LIB:-}" ] || skip "needs ISOFS_REFUSE_INIT_LIB (the test's preloaded library)"
for tool in genisoimage xorriso fusermount3 losetup ffmpeg vcdimager cd-info python3 setpriv findmnt; do
    command -v "$tool" >/dev/null || skip "needs $tool"
done

export TZ=UTC LC_ALL=C
PINNED='2024-01-02 03:04:05'
WORK=$(mktemp -d /tmp/isofs-fuse-test.XXXXXX)
# The tests here are of the base reading: every run of the command asks
# for it (exec, so the process is the command itself). ISOFS_FULL reads with
# the command's defaults.
ISOFS_FULL=$ISOFS
ISOFS=$WORK/isofs
printf '#!/bin/sh\nexec "%s" -o plain "$@"\n' "$ISOFS_FULL" >"$ISOFS"
chmod 0755 "$ISOFS"
# Other users reach the mounts below it.
chmod 0755 "$WORK"
MOUNTS=()
LOOPS=()

cleanup() {
    local m l
    for m in "${MOUNTS[@]}"; do
        if mountpoint -q "$m" 2>/dev/null || findmnt -rn --mountpoint "$m" >/dev/null 2>&1; then
            fusermount3 -u "$m" 2>/dev/null || umount -l "$m" 2>/dev/null
        fi
    done
    for l in "${LOOPS[@]}"; do losetup -d "$l" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

. "$HERE/common.sh"

# isofs mounts below $WORK (others may mount elsewhere meanwhile).
isofs_mounts() {
    awk -v work="$WORK/" 'index($5, work) == 1 && / - fuse\.isofs / { n++ } END { print n + 0 }' /proc/self/mountinfo
}

# mount_image NAME IMAGE [OPTIONS...]: mounts IMAGE on $WORK/mnt-NAME (made
# here); the command returns once the mount is ready.
mount_image() {
    local name=$1 image=$2 mnt="$WORK/mnt-$1"
    shift 2
    mkdir -p "$mnt"
    MOUNTS+=("$mnt")
    if ! "$ISOFS" mount "$@" "$image" "$mnt" >"$WORK/mount-$name.log" 2>&1; then
        fail "mount $name" "$(cat "$WORK/mount-$name.log")"
        return 1
    fi
    if ! findmnt -rn -o FSTYPE --mountpoint "$mnt" | grep -qx 'fuse.isofs'; then
        fail "mount $name" "not mounted as fuse.isofs after the command returned"
        return 1
    fi
    pass "mount $name"
}

# wait_for_mount MOUNTPOINT PID: until a server started in the foreground
# has its mount in place, or has ended (the checks that follow then fail).
wait_for_mount() {
    python3 "$HERE/wait_mount.py" "$1" "$2"
}

unmount_image() {
    local name=$1 mnt="$WORK/mnt-$1"
    check "umount $name" "$ISOFS" umount "$mnt"
    if findmnt -rn --mountpoint "$mnt" >/dev/null; then fail "umount $name leaves nothing mounted"; fi
}

drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true; }

# ---- the tree ---------------------------------------------------------------

SRC="$WORK/src"
build_tree() {
    mkdir -p "$SRC"/{docs,deep/a/b/c/d/e,private,many,empty}
    printf 'hello, world\n' >"$SRC/hello.txt"
    printf 'x' >"$SRC/one-byte.txt"
    : >"$SRC/empty.txt"
    head -c 2048 /dev/urandom >"$SRC/block.bin"
    head -c 2049 /dev/urandom >"$SRC/block-and-one.bin"
    head -c 300000 /dev/urandom >"$SRC/docs/random.bin"
    printf 'spaces\n' >"$SRC/docs/name with spaces.txt"
    printf 'utf-8\n' >"$SRC/docs/naïve café.txt"
    # Long, but short enough that the Rock Ridge name stays in the directory
    # record: a name moved to a continuation area is not read, by design.
    printf 'long\n' >"$SRC/docs/$(printf 'L%.0s' $(seq 1 100)).txt"
    printf 'hidden\n' >"$SRC/.hidden"
    printf 'deep\n' >"$SRC/deep/a/b/c/d/e/leaf.txt"
    printf 'secret\n' >"$SRC/private/secret.txt"
    printf '#!/bin/sh\necho run\n' >"$SRC/docs/run.sh"
    ln -s hello.txt "$SRC/link-relative"
    # A target that is absent here: genisoimage stamps a link with the time of
    # the file it points at, when there is one.
    ln -s /nowhere/hostname "$SRC/link-absolute"
    ln -s does/not/exist "$SRC/link-dangling"
    ln -s deep/a/b "$SRC/link-to-dir"
    local i
    for i in $(seq -w 0 2999); do printf '%s\n' "$i" >"$SRC/many/f$i"; done

    chmod 0644 "$SRC"/*.txt "$SRC"/*.bin "$SRC/.hidden"
    chmod 0755 "$SRC/docs/run.sh"
    chmod 0600 "$SRC/private/secret.txt"
    chmod 0700 "$SRC/private"
    chmod 0751 "$SRC/deep"
    chown -R 1234:4321 "$SRC/docs"
    chown 2000:2000 "$SRC/private" "$SRC/private/secret.txt"
    chown -h 1234:4321 "$SRC/link-relative"
    find "$SRC" -depth -exec touch -h -d "$PINNED" {} +
    touch -d '2001-09-09 01:46:40' "$SRC/docs/random.bin"
}

# The big file gets its own image: it is read, not compared entry by entry.
BIG="$WORK/big"
build_big() {
    mkdir -p "$BIG"
    head -c 64M /dev/urandom >"$BIG/big.bin"
    touch -d "$PINNED" "$BIG/big.bin" "$BIG"
}

# One line per entry below DIR: path, type, mode, owner, size (not for
# directories, whose sizes are the file systems' own), mtime.
listing() {
    (cd "$1" && find . -mindepth 1 -print0 | sort -z |
        xargs -0 stat -c '%n|%F|%a|%u|%g|%s|%Y') |
        awk -F'|' 'BEGIN { OFS = "|" } $2 == "directory" { $6 = "-" } { print }'
}

# ---- checks on one mounted tree ---------------------------------------------

check_tree() {
    local name=$1 mnt=$2
    check "$name: diff -r against the tree (no missing, no surplus entries)" \
        diff -r --no-dereference "$SRC" "$mnt"
    check "$name: modes, owners, sizes and times" diff <(listing "$SRC") <(listing "$mnt")
    check "$name: ls -R" diff <(cd "$SRC" && ls -R) <(cd "$mnt" && ls -R)
    check "$name: a 1-byte file takes one 512-byte block" test "$(stat -c %b "$mnt/one-byte.txt")" = 1
    check "$name: ls -a shows . and .." bash -c "ls -a '$mnt/deep' | head -2 | tr '\n' ' ' | grep -qx '. .. '"

    local l
    for l in link-relative link-absolute link-dangling link-to-dir; do
        check "$name: readlink $l" test "$(readlink "$mnt/$l")" = "$(readlink "$SRC/$l")"
    done
    check "$name: a link to a directory is followed" cmp "$SRC/deep/a/b/c/d/e/leaf.txt" "$mnt/link-to-dir/c/d/e/leaf.txt"

    # df against the volume information the module reports.
    local info expected
    info=$("$ISOFS" info --json "$(cat "$WORK/image-$name")")
    expected=$(python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(j["block_size"]*j["total_blocks"], j["block_size"])' "$info")
    check "$name: df size is the volume's" test "$(df -B1 --output=size "$mnt" | tail -1 | tr -d ' ')" = "${expected% *}"
    check "$name: statfs block size and free blocks" test "$(stat -f -c '%S %f %a' "$mnt")" = "${expected#* } 0 0"
    check "$name: df shows the image as the source" \
        test "$(findmnt -rn -o SOURCE --mountpoint "$mnt")" = "$(cat "$WORK/image-$name")"

    # The directory of 3000 entries, listed through many reply buffers.
    check "$name: ls -f lists each of 3000 entries once" \
        test "$(ls -f "$mnt/many" | sort | uniq | wc -l) $(ls -f "$mnt/many" | wc -l)" = "3002 3002"
    check "$name: readdir resumes and rewinds (telldir/seekdir)" python3 - "$mnt/many" <<'EOF'
import ctypes, ctypes.util, sys
libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
libc.opendir.restype = ctypes.c_void_p
libc.opendir.argtypes = [ctypes.c_char_p]
libc.readdir64.restype = ctypes.c_void_p
libc.readdir64.argtypes = [ctypes.c_void_p]
libc.telldir.restype = ctypes.c_long
libc.telldir.argtypes = [ctypes.c_void_p]
libc.seekdir.argtypes = [ctypes.c_void_p, ctypes.c_long]
libc.rewinddir.argtypes = [ctypes.c_void_p]
libc.closedir.argtypes = [ctypes.c_void_p]
def name(p):   # struct dirent64: d_ino 8, d_off 8, d_reclen 2, d_type 1, d_name
    return ctypes.string_at(p + 19)
d = libc.opendir(sys.argv[1].encode())
assert d, "opendir failed"
first = []
marks = {}
while True:
    if len(first) in (5, 1000, 2500):
        marks[len(first)] = libc.telldir(d)
    p = libc.readdir64(d)
    if not p:
        break
    first.append(name(p))
assert len(first) == 3002 and len(set(first)) == 3002, len(first)
for index, mark in sorted(marks.items(), reverse=True):
    libc.seekdir(d, mark)
    rest = []
    while True:
        p = libc.readdir64(d)
        if not p:
            break
        rest.append(name(p))
    assert rest == first[index:], (index, len(rest))
libc.rewinddir(d)
again = []
while True:
    p = libc.readdir64(d)
    if not p:
        break
    again.append(name(p))
assert again == first
# Back to where an entry just read was: it comes again (a position behind
# the one the listing stands at, in the same buffer).
libc.rewinddir(d)
for _ in range(5):
    libc.readdir64(d)
mark = libc.telldir(d)
here = name(libc.readdir64(d))
libc.readdir64(d)
libc.seekdir(d, mark)
assert name(libc.readdir64(d)) == here
libc.closedir(d)
EOF

    # A name looked up twice gives the same inode, also after the kernel
    # forgot it; a missing name is ENOENT.
    local ino1 ino2 ino3
    ino1=$(stat -c %i "$mnt/docs/run.sh")
    ino2=$(stat -c %i "$mnt/docs/run.sh")
    drop_caches
    ino3=$(stat -c %i "$mnt/docs/run.sh")
    check "$name: a name looked up twice, and again after forget, has one inode" \
        test "$ino1 $ino2" = "$ino1 $ino3"
    check "$name: a missing name is ENOENT (twice)" python3 - "$mnt" <<'EOF'
import errno, os, sys
for path in ("missing", "missing", "docs/missing.txt", "hello.txt/below"):
    try:
        os.stat(os.path.join(sys.argv[1], path))
    except OSError as e:
        want = errno.ENOTDIR if path.endswith("below") else errno.ENOENT
        assert e.errno == want, (path, e)
    else:
        raise AssertionError(path + " exists")
EOF

    # Writes fail with EROFS. The disc records no extended attributes, ACLs
    # included: the file system says it has none, so tools stop asking.
    check "$name: writes fail with EROFS; extended attributes are not supported" python3 - "$mnt" <<'EOF'
import errno, os, sys
m = sys.argv[1]
p = lambda n: os.path.join(m, n)
unsupported = [
    ("listxattr", lambda: os.listxattr(p("hello.txt"))),
] + [(attr, lambda attr=attr: os.getxattr(p("hello.txt"), attr))
     for attr in ("system.posix_acl_access", "user.comment", "security.capability")]
read_only = [
    ("open for writing", lambda: open(p("hello.txt"), "w")),
    ("open for appending", lambda: open(p("hello.txt"), "a")),
    ("open read-write", lambda: os.open(p("hello.txt"), os.O_RDWR)),
    ("truncate on open", lambda: os.open(p("hello.txt"), os.O_RDONLY | os.O_TRUNC)),
    ("create", lambda: open(p("new.txt"), "w")),
    ("mkdir", lambda: os.mkdir(p("newdir"))),
    ("unlink", lambda: os.unlink(p("hello.txt"))),
    ("rename", lambda: os.rename(p("hello.txt"), p("moved.txt"))),
    ("symlink", lambda: os.symlink("x", p("newlink"))),
    ("utime", lambda: os.utime(p("hello.txt"))),
    ("chmod", lambda: os.chmod(p("hello.txt"), 0o777)),
]
for want, attempts in ((errno.EROFS, read_only), (errno.EOPNOTSUPP, unsupported)):
    for what, attempt in attempts:
        try:
            attempt()
        except OSError as e:
            assert e.errno == want, (what, e)
        else:
            raise AssertionError(what + " succeeded")
EOF
    check "$name: touch, echo > and mkdir fail" bash -c \
        "! touch '$mnt/hello.txt' 2>/dev/null && ! (echo x >'$mnt/hello.txt') 2>/dev/null && ! mkdir '$mnt/d' 2>/dev/null"
    check "$name: reads at odd offsets" python3 - "$SRC/docs/random.bin" "$mnt/docs/random.bin" <<'EOF'
import os, random, sys
a = os.open(sys.argv[1], os.O_RDONLY)
b = os.open(sys.argv[2], os.O_RDONLY)
size = os.fstat(a).st_size
rng = random.Random(7)
for _ in range(300):
    off = rng.randrange(0, size + 5000)
    n = rng.choice([1, 7, 2047, 2048, 2049, 65536, 200000])
    assert os.pread(a, n, off) == os.pread(b, n, off), (off, n)
EOF
}

# ---- run ---------------------------------------------------------------------

build_tree
build_big

GEN="$WORK/tree-genisoimage.iso"
XOR="$WORK/tree-xorriso.iso"
BIGISO="$WORK/big.iso"
genisoimage -quiet -R -o "$GEN" "$SRC" 2>"$WORK/genisoimage.log" || { cat "$WORK/genisoimage.log"; exit 1; }
xorriso -as mkisofs -quiet -R -o "$XOR" "$SRC" 2>"$WORK/xorriso.log" || { cat "$WORK/xorriso.log"; exit 1; }
genisoimage -quiet -R -o "$BIGISO" "$BIG" 2>>"$WORK/genisoimage.log" || { cat "$WORK/genisoimage.log"; exit 1; }

before=$(isofs_mounts)

# genisoimage, served to other users as well.
echo "$GEN" >"$WORK/image-genisoimage"
if mount_image genisoimage "$GEN" -o allow_other; then
    mnt="$WORK/mnt-genisoimage"
    check_tree genisoimage "$mnt"
    # The kernel checks the disc's permission bits against the caller.
    check "genisoimage: another user reads a 0644 file" \
        setpriv --reuid=65534 --regid=65534 --clear-groups cat "$mnt/hello.txt"
    check "genisoimage: another user cannot read a 0600 file of someone else" bash -c \
        "! setpriv --reuid=65534 --regid=65534 --clear-groups cat '$mnt/private/secret.txt' 2>/dev/null"
    check "genisoimage: its owner can" setpriv --reuid=2000 --regid=2000 --clear-groups cat "$mnt/private/secret.txt"
    check "genisoimage: another user cannot enter a 0700 directory" bash -c \
        "! setpriv --reuid=65534 --regid=65534 --clear-groups ls '$mnt/private' >/dev/null 2>&1"
    check "genisoimage: another user runs a 0755 script" test \
        "$(setpriv --reuid=65534 --regid=65534 --clear-groups "$mnt/docs/run.sh")" = run
    # Busy: a second mount on the same place is refused; the first stays.
    out=$("$ISOFS" mount "$XOR" "$mnt" 2>&1); rc=$?
    check "busy mount point: exit 1, one line" test "$rc $(printf '%s\n' "$out" | wc -l)" = "1 1"
    check "busy mount point: says so" grep -q 'already a mount point' <<<"$out"
    check "busy mount point: the first mount still serves" cmp "$SRC/hello.txt" "$mnt/hello.txt"
    unmount_image genisoimage
fi

# xorriso, for the mounter alone.
echo "$XOR" >"$WORK/image-xorriso"
if mount_image xorriso "$XOR"; then
    mnt="$WORK/mnt-xorriso"
    check_tree xorriso "$mnt"
    check "xorriso: without allow_other another user is kept out" bash -c \
        "! setpriv --reuid=65534 --regid=65534 --clear-groups cat '$mnt/hello.txt' 2>/dev/null"
    unmount_image xorriso
fi

# One large file read by four processes at once.
echo "$BIGISO" >"$WORK/image-big"
if mount_image big "$BIGISO"; then
    mnt="$WORK/mnt-big"
    want=$(sha256sum <"$BIG/big.bin" | cut -d' ' -f1)
    drop_caches
    for i in 1 2 3 4; do sha256sum <"$mnt/big.bin" >"$WORK/sum$i" & done
    wait
    sums=$(cut -d' ' -f1 "$WORK"/sum[1-4] | sort -u)
    check "big: four concurrent readers of 64 MiB get its checksum" test "$sums" = "$want"
    check "big: cmp" cmp "$BIG/big.bin" "$mnt/big.bin"
    check "big: size and blocks" test "$(stat -c '%s %b' "$mnt/big.bin")" = "67108864 131072"
    unmount_image big
fi

# -o direct_io: reads go past the page cache in requests of up to 1 MiB
# (st_blksize says so to cat and cp). A private mapping still reads through
# the page cache; a shared one the kernel refuses (ENODEV) unless the
# handshake allowed it, which libfuse 3.14 cannot ask for: either way no
# mapping shows other bytes. cp and tar read the file whole.
if mount_image dio "$BIGISO" -o direct_io; then
    mnt="$WORK/mnt-dio"
    check "direct_io: st_blksize 1 MiB" test "$(stat -c '%o' "$mnt/big.bin")" = 1048576
    check "direct_io: cmp" cmp "$BIG/big.bin" "$mnt/big.bin"
    check "direct_io: a private mapping reads the file, a shared one is refused or reads it too" \
        timeout 60 python3 -c '
import errno, mmap, sys
want = open(sys.argv[2], "rb").read()
with open(sys.argv[1], "rb") as f:
    with mmap.mmap(f.fileno(), 0, flags=mmap.MAP_PRIVATE, prot=mmap.PROT_READ) as m:
        assert m[:] == want, "private mapping differs"
    try:
        with mmap.mmap(f.fileno(), 0, flags=mmap.MAP_SHARED, prot=mmap.PROT_READ) as m:
            assert m[:] == want, "shared mapping differs"
    except OSError as e:
        assert e.errno == errno.ENODEV, e
' "$mnt/big.bin" "$BIG/big.bin"
    rm -rf "$WORK/dio-copy" "$WORK/dio-tar"
    mkdir -p "$WORK/dio-tar"
    check "direct_io: cp" sh -c 'cp "$1/big.bin" "$2" && cmp "$3/big.bin" "$2"' sh "$mnt" "$WORK/dio-copy" "$BIG"
    check "direct_io: tar" sh -c 'tar -C "$1" -cf - . | tar -C "$2" -xf - && cmp "$3/big.bin" "$2/big.bin"' \
        sh "$mnt" "$WORK/dio-tar" "$BIG"
    rm -rf "$WORK/dio-copy" "$WORK/dio-tar"
    unmount_image dio
fi

# A read-only loop device.
loop=$(losetup -r -f --show "$GEN" 2>"$WORK/losetup.log")
if [ -n "$loop" ]; then
    LOOPS+=("$loop")
    echo "$loop" >"$WORK/image-loop"
    if mount_image loop "$loop"; then
        mnt="$WORK/mnt-loop"
        check "loop: diff -r against the tree" diff -r --no-dereference "$SRC" "$mnt"
        check "loop: modes, owners, sizes and times" diff <(listing "$SRC") <(listing "$mnt")
        check "loop: df shows the device" test "$(findmnt -rn -o SOURCE --mountpoint "$mnt")" = "$loop"
        unmount_image loop
    fi
else
    fail "losetup -r" "$(cat "$WORK/losetup.log")"
fi

# A Video CD: the MPEG track's file reads as whole raw 2352-byte sectors.
VCD="$WORK/vcd"
mkdir -p "$VCD"
if ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=2:size=352x288:rate=25 \
        -f lavfi -i sine=duration=2:sample_rate=44100 -target pal-vcd "$VCD/clip.mpg" &&
   (cd "$VCD" && vcdimager -t vcd2 -c vcd.cue -b vcd.bin clip.mpg >vcdimager.log 2>&1); then
    if mount_image vcd "$VCD/vcd.cue"; then
        mnt="$WORK/mnt-vcd"
        # cd-info lists the file's first sector and its recorded length.
        read -r lsn recorded < <(cd-info --no-header --no-device-info --cue-file "$VCD/vcd.cue" --iso9660 2>/dev/null |
            sed -n 's/.*\[LSN *\([0-9]*\)\] *[0-9]* ( *\([0-9]*\)).*avseq01\.dat.*/\1 \2/p')
        check "vcd: cd-info finds avseq01.dat" test -n "${lsn:-}"
        dat="$mnt/MPEGAV/AVSEQ01.DAT"
        check "vcd: AVSEQ01.DAT is its sectors at 2352 bytes each" \
            test "$(stat -c %s "$dat")" = "$(( ${recorded:-0} / 2048 * 2352 ))"
        check "vcd: AVSEQ01.DAT is the raw sectors of the .bin" python3 - "$dat" "$VCD/vcd.bin" "${lsn:-0}" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
raw = open(sys.argv[2], "rb").read()
start = int(sys.argv[3]) * 2352
assert len(data) % 2352 == 0 and len(data) > 0, len(data)
assert data == raw[start:start + len(data)], "differs from the .bin"
sync = b"\x00" + b"\xff" * 10 + b"\x00"
for s in range(len(data) // 2352):
    sector = data[s * 2352:(s + 1) * 2352]
    assert sector[:12] == sync and sector[15] == 2, ("sector", s)
EOF
        unmount_image vcd
    fi
else
    fail "vcd: mastering" "$(cat "$VCD/vcdimager.log" 2>/dev/null)"
fi

# "." and ".." records whose NM entries say CURRENT and PARENT, as older
# mastering tools write them: the directories list them as ever.
if python3 - "$HERE/../support" "$WORK/dots.iso" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
import craft_iso
image = craft_iso.Image()
d = image.root.dir("dir")
d.file("inside", b"inside\n")
sub = d.dir("sub")
for each in (image.root, d, sub):
    each.dots_named_by_flags()
image.write(sys.argv[2])
EOF
then
    if mount_image dots "$WORK/dots.iso"; then
        check "dots: ls -a lists . and .." \
            test "$(ls -a "$WORK/mnt-dots/dir" | tr '\n' ' ')" = ". .. inside sub "
        check "dots: ls -la names . and .." \
            test "$(ls -la "$WORK/mnt-dots/dir/sub" | awk 'NR > 1 { printf "%s ", $NF }')" = ". .. "
        unmount_image dots
    fi
else
    fail "dots: crafting the disc"
fi

# -f stays in the foreground until the mount goes away, then exits 0; -d
# does too and prints the module's debug lines.
fg="$WORK/mnt-foreground"
mkdir -p "$fg"
MOUNTS+=("$fg")
for mode in "foreground -f hello.txt" "debug -d docs/random.bin"; do
    read -r name flag file <<<"$mode"
    "$ISOFS" mount "$flag" "$GEN" "$fg" >"$WORK/$name.log" 2>&1 &
    pid=$!
    wait_for_mount "$fg" "$pid"
    check "$name: serves" cmp "$SRC/$file" "$fg/$file"
    check "$name: umount" "$ISOFS" umount "$fg"
    wait $pid
    check "$name: exits 0 after umount" test $? = 0
done
check "debug: the module's lines are printed" grep -q '^fs_read - ' "$WORK/debug.log"

# ---- an image on a FUSE mount -------------------------------------------------
# An image that lies on a FUSE file system (here on a mount of a disc that
# holds it) is a seek-bound device to the host: larger windows, and threads
# reading ahead, started in the server after it forks into the background.
# Every byte must read as its source, and no read may wait for threads of
# the process that opened the image.
mkdir -p "$WORK/discs"
cp "$XOR" "$BIGISO" "$WORK/discs/"
OUTER="$WORK/outer.iso"
if genisoimage -quiet -R -o "$OUTER" "$WORK/discs" 2>>"$WORK/genisoimage.log" && mount_image outer "$OUTER"; then
    inner="$WORK/mnt-outer/$(basename "$XOR")"
    if mount_image on-a-mount "$inner"; then
        mnt="$WORK/mnt-on-a-mount"
        check "on-a-mount: diff -r against the tree" timeout 120 diff -r --no-dereference "$SRC" "$mnt"
        check "on-a-mount: modes, owners, sizes and times" diff <(listing "$SRC") <(listing "$mnt")
        unmount_image on-a-mount
    fi
    if mount_image on-a-mount-big "$WORK/mnt-outer/$(basename "$BIGISO")"; then
        check "on-a-mount: the big file" timeout 120 cmp "$BIG/big.bin" "$WORK/mnt-on-a-mount-big/big.bin"
        unmount_image on-a-mount-big
    fi
    check "on-a-mount: isofs cat of a file" cmp "$SRC/docs/random.bin" <(timeout 60 "$ISOFS" cat "$inner" /docs/random.bin)
    unmount_image outer
else
    fail "on-a-mount: the outer disc"
fi

# ---- many requests at once: the server must survive them and exit cleanly ----

# Six processes open, list and close each of 300 small directories while two
# more read and check files, ls -lR runs, and the kernel forgets entries; a
# close that follows a listing at once frees its handle on another serving
# thread. The server holds the kernel to 64 inodes, so it keeps asking the
# kernel to drop entries that are in use meanwhile. It runs in the
# foreground so that its exit status shows a crash at any point, its
# threads' exit at unmount included.
STRESS="$WORK/stress"
build_stress() {
    local d
    mkdir -p "$STRESS"
    for d in $(seq -w 1 300); do
        mkdir "$STRESS/d$d"
        printf '%s\n' "$d" >"$STRESS/d$d/a"
        head -c $((10#$d * 97)) /dev/urandom >"$STRESS/d$d/b"
    done
    head -c 8M /dev/urandom >"$STRESS/big.bin"
    # Listed through several replies.
    mkdir "$STRESS/wide"
    (cd "$STRESS/wide" && seq -f 'e%04g' 1 2000 | xargs touch)
}
build_stress
STRESSISO="$WORK/stress.iso"
xorriso -as mkisofs -quiet -R -o "$STRESSISO" "$STRESS" 2>>"$WORK/xorriso.log" || { cat "$WORK/xorriso.log"; exit 1; }
smnt="$WORK/mnt-stress"
mkdir -p "$smnt"
MOUNTS+=("$smnt")
"$ISOFS" mount -f --max-inodes 16 "$STRESSISO" "$smnt" >"$WORK/stress.log" 2>&1 &
spid=$!
wait_for_mount "$smnt" "$spid"
workers=()
for w in 1 2 3 4 5 6; do
    python3 - "$smnt" "$w" >"$WORK/stress-$w.log" 2>&1 <<'EOF' &
import os, sys
mnt, seed = sys.argv[1], int(sys.argv[2])
dirs = sorted(d for d in os.listdir(mnt) if d.startswith("d"))
assert len(dirs) == 300, len(dirs)
for round in range(4):
    order = dirs if (seed + round) % 2 else dirs[::-1]
    for d in order:
        fd = os.open(os.path.join(mnt, d), os.O_RDONLY | os.O_DIRECTORY)
        names = sorted(os.listdir(fd))
        os.close(fd)
        assert names == ["a", "b"], (d, names)
        if round == seed % 4:
            with open(os.path.join(mnt, d, "a")) as f:
                assert f.read() == d[1:] + "\n", d
EOF
    workers+=($!)
done
for w in 7 8; do
    bash -c 'for _ in 1 2 3; do cmp "$1/big.bin" "$2/big.bin" && diff -r "$1" "$2" >/dev/null || exit 1; done' \
        sh "$STRESS" "$smnt" >"$WORK/stress-$w.log" 2>&1 &
    workers+=($!)
done
(for _ in 1 2 3; do ls -lR "$smnt" >/dev/null || exit 1; drop_caches; done) >"$WORK/stress-9.log" 2>&1 &
workers+=($!)
# Listings of a directory of 2000 entries left part way, in every reply
# and at its edges: the server has made the entries after each reply
# before they are asked for, and gives back their lookups when the listing
# is dropped.
python3 - "$smnt/wide" >"$WORK/stress-10.log" 2>&1 <<'EOF' &
import os, sys
mnt = sys.argv[1]
whole = sorted(os.listdir(mnt))
assert len(whole) == 2000, len(whole)
for stop in list(range(0, 20)) + list(range(20, 2010, 23)):
    seen = []
    with os.scandir(mnt) as it:
        for e in it:
            if len(seen) == stop:
                break
            seen.append(e.name)
            e.stat(follow_symlinks=False)
    assert len(seen) == min(stop, len(whole)), (stop, len(seen))
    assert set(seen) <= set(whole), stop
EOF
workers+=($!)
stress_rc=0
for p in "${workers[@]}"; do wait "$p" || stress_rc=1; done
check "stress: concurrent listings, reads and forgets all succeed" test $stress_rc = 0
[ $stress_rc = 0 ] || head -n 3 "$WORK"/stress-?.log
check "stress: the server still serves" cmp "$STRESS/d001/b" "$smnt/d001/b"
# The root holds 301 entries, more than the 256 that listings may hand out
# with a lookup at --max-inodes 16: the listing hands out the rest without
# one, and each still shows its own size.
drop_caches
check "stress: a listing larger than the inode limit, every entry with its size" \
    cmp <(cd "$STRESS" && find . -name b -printf '%P %s\n' | sort) <(cd "$smnt" && find . -name b -printf '%P %s\n' | sort)
check "stress: umount" "$ISOFS" umount "$smnt"
wait $spid
src=$?
check "stress: the server exits 0 after it (no crash at its threads' exit)" test $src = 0
[ $src = 0 ] || head -20 "$WORK/stress.log"
check "stress: every forget matched the lookups the server handed out" \
    bash -c '! grep "forget of" "$1"' sh "$WORK/stress.log"

# ---- the mount returns only when it serves, and stays until it is taken down ----

# A mount point written with "..": the directory it resolves to is mounted,
# and the command returns.
mkdir -p "$WORK/mnt-dots/sub"
MOUNTS+=("$WORK/mnt-dots")
if timeout 20 "$ISOFS" mount "$GEN" "$WORK/mnt-dots/sub/.." >"$WORK/mount-dots.log" 2>&1; then
    check "dots: the directory DIR/sub/.. names is mounted" \
        test "$(findmnt -rn -o FSTYPE --mountpoint "$WORK/mnt-dots")" = fuse.isofs
    check "dots: and serves" cmp "$SRC/hello.txt" "$WORK/mnt-dots/hello.txt"
    unmount_image dots
else
    fail "dots: mount" "exit $?: $(cat "$WORK/mount-dots.log")"
fi

# max_read reaches the kernel and the handshake takes it.
if mount_image maxread "$GEN" -o max_read=4096; then
    check "max_read: the mount serves" cmp "$SRC/docs/random.bin" "$WORK/mnt-maxread/docs/random.bin"
    check "max_read: the kernel has it" \
        bash -c "findmnt -rn -o OPTIONS --mountpoint '$WORK/mnt-maxread' | grep -q max_read=4096"
    unmount_image maxread
fi

# An image on standard input: the source shown is the image's own path, and
# "-" for what has none.
mkdir -p "$WORK/mnt-stdin"
MOUNTS+=("$WORK/mnt-stdin")
if (cd "$WORK" && "$ISOFS" mount - "$WORK/mnt-stdin" <"$GEN") >"$WORK/mount-stdin.log" 2>&1; then
    check "stdin: the mount serves" cmp "$SRC/hello.txt" "$WORK/mnt-stdin/hello.txt"
    check "stdin: df shows the image's path as the source" \
        test "$(findmnt -rn -o SOURCE --mountpoint "$WORK/mnt-stdin")" = "$(realpath "$GEN")"
    check "umount stdin" "$ISOFS" umount "$WORK/mnt-stdin"
else
    fail "stdin: mount" "$(cat "$WORK/mount-stdin.log")"
fi
cp "$GEN" "$WORK/gone.iso"
if (exec <"$WORK/gone.iso" && rm "$WORK/gone.iso" && "$ISOFS" mount - "$WORK/mnt-stdin") >"$WORK/mount-stdin.log" 2>&1; then
    check "stdin: a removed image shows - as the source" \
        test "$(findmnt -rn -o SOURCE --mountpoint "$WORK/mnt-stdin")" = "-"
    check "stdin: and serves" cmp "$SRC/hello.txt" "$WORK/mnt-stdin/hello.txt"
    check "umount stdin (removed)" "$ISOFS" umount "$WORK/mnt-stdin"
else
    fail "stdin: mount of a removed image" "$(cat "$WORK/mount-stdin.log")"
fi

# Signals that would kill the server and leave a mount that answers nothing
# are ignored; SIGTERM takes the mount down on the way out.
if mount_image signals "$GEN"; then
    pid=$(server_pid "$WORK/mnt-signals")
    for sig in USR1 USR2 ALRM; do kill -s "$sig" "$pid"; done
    check "signals: USR1, USR2 and ALRM leave the server serving" \
        cmp "$SRC/hello.txt" "$WORK/mnt-signals/hello.txt"
    kill -s TERM "$pid"
    timeout 10 tail --pid="$pid" -f /dev/null
    check "signals: TERM ends the server and its mount" \
        bash -c "! findmnt -rn --mountpoint '$WORK/mnt-signals' >/dev/null"
fi

# Signals that end the server abnormally detach its mount first, then end it
# as they would have: the shell sees the signal, or in a sanitized build the
# sanitizer's report (exit 1) for the faults it reports. Without the
# watcher (noauto_unmount), so that the server's own detach is what is seen. A shell starts a
# job in the background with SIGQUIT ignored; env gives it back its default.
fatal="$WORK/mnt-fatal"
mkdir -p "$fatal"
MOUNTS+=("$fatal")
for sig in SEGV BUS ILL FPE ABRT TRAP SYS QUIT XCPU XFSZ; do
    (ulimit -c 0; exec env --default-signal=QUIT "$ISOFS" mount -f -o noauto_unmount "$GEN" "$fatal") \
        >"$WORK/fatal.log" 2>&1 &
    pid=$!
    wait_for_mount "$fatal" "$pid"
    # Served once: the handlers are in place before the first request.
    cat "$fatal/hello.txt" >/dev/null
    kill -s "$sig" "$pid"
    wait "$pid" 2>/dev/null
    rc=$?
    want=$((128 + $(kill -l "$sig")))
    if [ "$rc" = 1 ] && grep -q "ERROR: AddressSanitizer: $sig " "$WORK/fatal.log"; then rc=$want; fi
    check "fatal $sig: the server ends by the signal, its mount gone" \
        test "$rc $(findmnt -rn -o FSTYPE --mountpoint "$fatal")" = "$want "
done

# The watcher that takes a killed server's mount down: watcher_test.sh.

# ---- damaged discs through the mount ----------------------------------------------

# An image truncated while a reader is in the middle of a file: the rest
# reads as EIO, not as the end of the file.
cp "$BIGISO" "$WORK/shrinking.iso"
if mount_image shrinking "$WORK/shrinking.iso"; then
    check "shrinking: a read past the new end fails with EIO" \
        python3 - "$WORK/mnt-shrinking/big.bin" "$WORK/shrinking.iso" <<'EOF'
import errno, os, sys
f = open(sys.argv[1], "rb", buffering=0)
got = len(f.read(1 << 20))
os.truncate(sys.argv[2], os.path.getsize(sys.argv[2]) // 2)
try:
    while True:
        chunk = f.read(1 << 20)
        if not chunk:
            sys.exit("the file ended after %d bytes, with success" % got)
        got += len(chunk)
except OSError as e:
    sys.exit(0 if e.errno == errno.EIO else "errno %d" % e.errno)
EOF
    unmount_image shrinking
fi

# The same with a raw image (.bin of 2352-byte sectors), whose reads come
# short at the cut: the part past it, read first on a fresh mount (nothing
# of it in the kernel's cache), is EIO, not stale bytes nor an early end.
python3 - "$HERE/../support" "$WORK/shrinking-raw.bin" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
import craft_iso
image = craft_iso.Image()
image.root.file("big.bin", bytes(range(256)) * 16384)
image.write_raw(sys.argv[2])
EOF
if mount_image shrinking-raw "$WORK/shrinking-raw.bin"; then
    check "shrinking raw: a read past the new end fails with EIO" \
        python3 - "$WORK/mnt-shrinking-raw/big.bin" "$WORK/shrinking-raw.bin" <<'EOF'
import errno, os, sys
size = os.path.getsize(sys.argv[1])
os.truncate(sys.argv[2], os.path.getsize(sys.argv[2]) // 2)
f = open(sys.argv[1], "rb", buffering=0)
f.seek(size - (1 << 20))
try:
    data = f.read(1 << 20)
    sys.exit("%d bytes read past the cut, with success" % len(data))
except OSError as e:
    sys.exit(0 if e.errno == errno.EIO else "errno %d" % e.errno)
EOF
    unmount_image shrinking-raw
fi

# Two records of one name, straight after each other and further down: one
# entry each, the one a lookup finds, with its own size and bytes.
python3 - "$HERE/../support" "$WORK/twice.iso" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
import craft_iso
image = craft_iso.Image()
image.root.file("same.txt", b"first\n")
image.root.file("same.txt", b"the second record\n")
image.root.file("again.txt", b"again\n")
image.root.file("zz.txt", b"after\n")
image.root.file("again.txt", b"recorded again further down\n")
image.write(sys.argv[2])
EOF
if mount_image twice "$WORK/twice.iso"; then
    check "twice: each name listed once" test "$(ls "$WORK/mnt-twice" | tr '\n' ' ')" = "again.txt same.txt zz.txt "
    check "twice: the sizes are the first records'" \
        test "$(stat -c %s "$WORK/mnt-twice/same.txt" "$WORK/mnt-twice/again.txt" | tr '\n' ' ')" = "6 6 "
    check "twice: the bytes are the first records'" \
        test "$(cat "$WORK/mnt-twice/same.txt" "$WORK/mnt-twice/again.txt" | tr '\n' ' ')" = "first again "
    check "twice: find lists each once, with the first record's size" \
        test "$(find "$WORK/mnt-twice" -type f -printf '%f %s\n' | sort | tr '\n' ' ')" = "again.txt 6 same.txt 6 zz.txt 6 "
    unmount_image twice
fi

# Directories that share subdirectories: two entries in each of 33
# directories lead to the next one, 2^32 paths in a disc of 110 KB. Each
# directory is shown once, by the first record the mount meets it through;
# every other way in is a link to it, so walks end at once.
python3 "$HERE/../support/craft_iso.py" shared-subdirectories 33 "$WORK/shared.iso"
shared="$WORK/mnt-shared"
deepest=$(printf '/A%.0s' $(seq 33))
# The tree as find shows it when the mount is read from the top (sorted):
# the A of each level a directory, its B a link to it, end.txt once.
shared_tree() {
    local p="" level
    echo ". d"
    for level in $(seq 33); do
        echo ".$p/A d"
        echo ".$p/B l A"
        p="$p/A"
    done
    echo ".$p/end.txt f"
}
walk() { (cd "$1" && timeout 60 find . -printf '%p %y %l\n' | sed 's/ $//'); }
if mount_image shared "$WORK/shared.iso" --max-inodes 16; then
    check "shared: find ends at once, each directory once, the second ways in links" \
        cmp <(shared_tree | sort) <(walk "$shared" | sort)
    check "shared: a link resolves to the first way in" \
        test "$(stat -L -c %i "$shared/B" "$shared/A/A/B")" = "$(stat -c %i "$shared/A" "$shared/A/A/A")"
    check "shared: readlink gives the target" test "$(readlink "$shared$deepest/../B")" = A
    check "shared: a link has a link's mode and the target's length as size" \
        test "$(stat -c '%A %s %h' "$shared/A/B")" = "lrwxrwxrwx 1 1"
    check "shared: tar ends, end.txt in it once" \
        test "$(timeout 60 tar -C "$shared" -cf - . | tar -tf - | grep -c 'end.txt$')" = 1
    rm -rf "$WORK/shared-copy"
    check "shared: cp -a copies each directory once" \
        bash -c "timeout 60 cp -a '$shared' '$WORK/shared-copy' && echo 'the end' | cmp - '$WORK/shared-copy$deepest/end.txt' &&
                 test \$(find '$WORK/shared-copy' -type d | wc -l) = 34"
    check "shared: du ends" timeout 60 du -s "$shared"
    # What was decided holds after the kernel and the server forgot it (16
    # inodes kept): the same tree again.
    drop_caches
    check "shared: the same tree after the kernel dropped its entries" cmp <(shared_tree | sort) <(walk "$shared" | sort)
    unmount_image shared
fi
# Which way in comes first follows the order in which the mount is read:
# looked up first, B is the directory and A the link to it.
if mount_image shared "$WORK/shared.iso"; then
    check "shared: the way in met first is the directory" test "$(stat -c %F "$shared/B")" = directory
    check "shared: the other is a link to it" test "$(readlink "$shared/A")" = B
    unmount_image shared
fi

# Relocation loops: placeholders whose directory is an ancestor, and a
# directory whose first record carries a relocation mark and whose entries
# lead back into it. Each loop ends at its second way in.
python3 - "$HERE/../support" "$WORK/loops.iso" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
import craft_iso
from craft_iso import DIR_FLAG, Dir, nm, px, re_mark
image = craft_iso.Image()
sub = image.root.dir("sub")
deep = sub.dir("deep")
deep.file("f.txt", b"f\n")
deep.placeholder("up", image.root)
deep.placeholder("back", sub)
loop = Dir(image, sub, 0o40755, image.mtime)
loop.self_su = [re_mark()]
sub.record(b"LOOP", DIR_FLAG, loop, su=nm("loop") + px(0o40755, 2), mtime=image.mtime)
for name in ("a", "b"):
    loop.record(name.upper().encode(), DIR_FLAG, loop, su=nm(name) + px(0o40755, 2), mtime=image.mtime)
loop.file("in.txt", b"in the loop\n")
image.write(sys.argv[2])
EOF
if mount_image loops "$WORK/loops.iso"; then
    check "loops: find ends, each loop at its second way in" test \
        "$(walk "$WORK/mnt-loops" | sort | tr '\n' ,)" = \
        ". d,./sub d,./sub/deep d,./sub/deep/back l ..,./sub/deep/f.txt f,./sub/deep/up l ../..,./sub/loop d,./sub/loop/a l .,./sub/loop/b l .,./sub/loop/in.txt f,"
    check "loops: a link back to the root resolves to it" \
        test "$(stat -L -c %i "$WORK/mnt-loops/sub/deep/up")" = "$(stat -c %i "$WORK/mnt-loops")"
    check "loops: paths through the links reach the files" \
        cmp "$WORK/mnt-loops/sub/deep/f.txt" "$WORK/mnt-loops/sub/deep/up/sub/deep/back/deep/f.txt"
    unmount_image loops
fi

# ---- errors: one line, exit 1, nothing mounted ----------------------------------

expect_error() {   # NAME EXPECTED-TEXT EXPECTED-STATUS COMMAND...
    local name=$1 text=$2 status=$3 out rc
    shift 3
    out=$("$@" 2>&1); rc=$?
    if [ "$rc" = "$status" ] && [ "$(printf '%s\n' "$out" | wc -l)" = 1 ] && grep -q -- "$text" <<<"$out"; then
        pass "$name"
    else
        fail "$name" "exit $rc: $out"
    fi
}
head -c 100000 /dev/urandom >"$WORK/not-iso.img"
: >"$WORK/plain-file"
mkdir -p "$WORK/mnt-errors"
MOUNTS+=("$WORK/mnt-errors")
expect_error "error: missing mount point" "No such file or directory" 1 \
    "$ISOFS" mount "$GEN" "$WORK/no-such-dir"
expect_error "error: mount point is a file" "Not a directory" 1 \
    "$ISOFS" mount "$GEN" "$WORK/plain-file"
expect_error "error: not an ISO 9660 image" "not an ISO 9660 volume" 1 \
    "$ISOFS" mount "$WORK/not-iso.img" "$WORK/mnt-errors"
expect_error "error: missing image" "No such file or directory" 1 \
    "$ISOFS" mount "$WORK/no-such.iso" "$WORK/mnt-errors"
expect_error "error: no /dev/fuse" "^isofs: /dev/fuse: No such file or directory" 1 \
    unshare --mount --propagation private sh -c 'mount -t tmpfs none /dev && exec "$@"' sh \
    "$ISOFS" mount "$GEN" "$WORK/mnt-errors"
expect_error "error: -o rw is a usage error" "read-only" 2 \
    "$ISOFS" mount -o rw "$GEN" "$WORK/mnt-errors"
expect_error "error: umount of a directory that is not mounted" "not mounted" 1 \
    "$ISOFS" umount "$WORK/mnt-errors"
# A refused init handshake, by libfuse (the kernel's request altered on its
# way in) or by the kernel (the server's answer altered on its way out): the
# command says why and exits 1 once the mount is gone again, in the
# background and in the foreground.
refuse() {   # MODE ISOFS-MOUNT-ARGUMENTS...
    local mode=$1
    shift
    LD_PRELOAD=$ISOFS_REFUSE_INIT_LIB ISOFS_REFUSE_INIT=$mode \
        ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 "$ISOFS" mount "$@"
}
for how in "request:unsupported protocol version" "reply:the kernel refused the init handshake"; do
    for flag in "" -f; do
        expect_error "refused handshake (${how%%:*}${flag:+, $flag}): exit 1, the reason" "${how#*:}" 1 \
            refuse "${how%%:*}" $flag "$GEN" "$WORK/mnt-errors"
        check "refused handshake (${how%%:*}${flag:+, $flag}): nothing stays mounted" \
            bash -c "! findmnt -rn --mountpoint '$WORK/mnt-errors' >/dev/null"
    done
done
check "errors: nothing left mounted" test "$(isofs_mounts)" = "$before"

echo "$PASSED passed, $FAILED failed"
[ "$FAILED" = 0 ]
