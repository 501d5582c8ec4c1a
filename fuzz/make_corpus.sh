#!/usr/bin/env bash
# Remakes the mastered part of the seed corpus in fuzz/corpus/: tiny trees
# mastered by genisoimage, xorriso and vcdimager, each kept in the compact
# form the fuzz target reads (the image from sector 16 on, cut after its last
# block that is not all zeros). The crafted seeds come from the crafted-disc
# table (tests/robust) and are written by crafted_test --write-seeds.
# Usage: fuzz/make_corpus.sh [CRAFTED_TEST_BINARY]
set -euo pipefail
crafted=${1:+$(realpath "$1")}
cd "$(dirname "$0")"
out=$PWD/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# compact IMAGE NAME [MAX_BLOCKS]: sector 16 on, trailing zero blocks cut.
compact() {
    python3 - "$1" "$out/$2" "${3:-64}" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
limit = int(sys.argv[3])
blocks = [data[i:i + 2048] for i in range(16 * 2048, len(data), 2048)][:limit]
while blocks and not any(blocks[-1]):
    blocks.pop()
open(sys.argv[2], "wb").write(b"".join(blocks))
EOF
}

# A small tree: files of a few sizes, links (relative, absolute, dangling,
# to a directory), a name that needs Rock Ridge, and a subdirectory.
tree=$work/tree
mkdir -p "$tree/dir/sub"
printf 'hello\n' > "$tree/a.txt"
printf "%0300d" 0 > "$tree/dir/zeros.txt"
: > "$tree/empty"
printf 'x' > "$tree/dir/sub/f"
ln -s ../a.txt "$tree/dir/up"
ln -s /abs/target "$tree/abs"
ln -s missing "$tree/dangling"
ln -s dir/sub "$tree/to-sub"
touch -d '1969-07-20 20:17:40 UTC' "$tree/empty"
touch -d '2040-01-01 00:00:00 UTC' "$tree/a.txt"

# Deep enough for Rock Ridge relocation (CL, PL, RE and rr_moved).
deep=$work/deep
mkdir -p "$deep/1/2/3/4/5/6/7/8/9"
printf 'deep\n' > "$deep/1/2/3/4/5/6/7/8/9/leaf"

genisoimage -quiet -R -o "$work/rr.iso" "$tree"
compact "$work/rr.iso" genisoimage-rr
genisoimage -quiet -R -J -o "$work/rrj.iso" "$tree"
compact "$work/rrj.iso" genisoimage-rr-joliet
genisoimage -quiet -o "$work/plain.iso" "$tree"
compact "$work/plain.iso" genisoimage-plain
genisoimage -quiet -R -o "$work/deep.iso" "$deep"
compact "$work/deep.iso" genisoimage-relocated
xorriso -as mkisofs -quiet -R -o "$work/xorriso.iso" "$tree" 2>/dev/null
compact "$work/xorriso.iso" xorriso-rr
genisoimage -quiet -J -o "$work/joliet.iso" "$tree" 2>/dev/null
compact "$work/joliet.iso" genisoimage-joliet
# Names and a link target long enough to go on in continuation areas.
long=$work/long
mkdir -p "$long"
printf 'x' > "$long/$(printf 'n%.0s' $(seq 250)).txt"
ln -s "$(printf 'x%.0s' $(seq 100))/$(printf 'y%.0s' $(seq 100))/$(printf 'z%.0s' $(seq 98))" "$long/link"
xorriso -as mkisofs -quiet -R -o "$work/long.iso" "$long" 2>/dev/null
compact "$work/long.iso" xorriso-continuation-areas

# zisofs files (xorriso's filter; mkzftree's tree through genisoimage -z),
# and Rock Ridge behind CD-XA records (genisoimage -xa, -XA).
xorriso -outdev "$work/zisofs.iso" -map "$tree" / -set_filter_r --zisofs / -- -commit >/dev/null 2>&1
compact "$work/zisofs.iso" xorriso-zisofs
mkzftree "$tree" "$work/packed"
genisoimage -quiet -R -z -o "$work/mkzftree.iso" "$work/packed"
compact "$work/mkzftree.iso" genisoimage-mkzftree
genisoimage -quiet -R -xa -o "$work/xa.iso" "$tree" 2>/dev/null
compact "$work/xa.iso" genisoimage-rr-xa
genisoimage -quiet -R -XA -o "$work/XA.iso" "$tree" 2>/dev/null
compact "$work/XA.iso" genisoimage-rr-XA

# A Video CD: the ISO 9660 part of its Mode 2 track, as 2048-byte blocks
# (the user data of each sector), up to the start of the MPEG files.
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=0.2:size=352x288:rate=25 \
    -target pal-vcd "$work/clip.mpg"
(cd "$work" && vcdimager -t vcd2 --cue-file=vcd.cue --bin-file=vcd.bin clip.mpg >/dev/null)
python3 - "$work/vcd.bin" "$work/vcd.iso" <<'EOF'
import sys
raw = open(sys.argv[1], "rb").read()
user = b"".join(raw[i + 24:i + 24 + 2048] for i in range(0, len(raw), 2352))
open(sys.argv[2], "wb").write(user)
EOF
compact "$work/vcd.iso" vcdimager-vcd2 24

# CHDs of the small tree, whole (the target reads an input that starts with
# the CHD magic as a CHD): a CD of one Mode 1 track (the CD codecs), and
# plain images with each codec of their own.
chd_seeds() {
    genisoimage -quiet -R -o "$work/small.iso" "$tree"
    chdman createcd -i "$work/small.iso" -o "$out/chd-createcd" >/dev/null
    local codec
    for codec in zlib lzma huff flac none; do
        chdman createraw -i "$work/small.iso" -o "$out/chd-createraw-$codec" -hs 4096 -us 2048 -c "$codec" >/dev/null
    done
}
chd_seeds

if [[ -n "$crafted" ]]; then "$crafted" --write-seeds "$out"; fi
ls -l "$out"
