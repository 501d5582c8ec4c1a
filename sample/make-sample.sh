#!/bin/sh
# Rebuilds sample/sample.iso from sample/tree, byte for byte.
#
#   sample/make-sample.sh            write sample/sample.iso
#   sample/make-sample.sh OUT.iso    write OUT.iso instead
#   sample/make-sample.sh --check    rebuild into a temporary file and compare
#                                    it with the committed sample/sample.iso
#
# Everything that could differ between two runs is pinned: the volume dates
# (SOURCE_DATE_EPOCH), every file's time, mode and owner, and the ids that
# would otherwise name the tool's version. A checkout leaves modes and times
# as the local umask and clock make them, so the tree is copied and set up
# before mastering.
#
# The image is Rock Ridge (xorriso -as mkisofs -R). Deep paths are relocated
# as plain ISO 9660 needs (no directory below level 8): bottom.txt lies nine
# directories deep, and its directory moves to the root, hidden behind a
# relocation mark, while Rock Ridge shows it at its place.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
epoch=1704164645   # 2024-01-02 03:04:05 UTC

check=0
out="$here/sample.iso"
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) out=$1 ;;
esac

command -v xorriso >/dev/null 2>&1 || { echo "make-sample.sh: xorriso is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

cp -R "$here/tree" "$work/tree"
find "$work/tree" -type d -exec chmod 0755 {} +
find "$work/tree" -type f -exec chmod 0644 {} +
chmod 0755 "$work/tree/bin/run.sh"
find "$work/tree" -exec touch -h -d "@$epoch" {} +

[ "$check" = 1 ] && out="$work/sample.iso"

SOURCE_DATE_EPOCH=$epoch TZ=UTC LC_ALL=C \
  xorriso -compliance deep_paths_off \
    -as mkisofs -R -uid 0 -gid 0 -no-pad \
    -V ISOFS_SAMPLE -p "isofs sample" -A "isofs sample" -sysid LINUX \
    -o "$out" "$work/tree" >"$work/xorriso.log" 2>&1 \
  || { cat "$work/xorriso.log" >&2; exit 1; }

if [ "$check" = 1 ]; then
  if cmp -s "$out" "$here/sample.iso"; then
    echo "sample.iso is up to date"
  else
    echo "make-sample.sh: sample/sample.iso differs from what sample/tree makes" >&2
    exit 1
  fi
fi
