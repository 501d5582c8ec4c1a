#!/usr/bin/env bash
# The crafted discs through the isofs command: find, ls, stat, cat and
# extract must end (no hang), with status 0 or 1 (no crash, no sanitizer
# report), and extract must write nothing outside its -C directory.
# Usage: cli_crafted.sh CRAFTED_TEST ISOFS
set -uo pipefail
crafted=$1
isofs=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$crafted" --write-images "$work/img" || exit 1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run NAME COMMAND...: bounded in time; 0 and 1 are answers, the rest faults.
run() {
    local name=$1; shift
    timeout 60 "$@" >"$work/out" 2>"$work/err" </dev/null
    local rc=$?
    if (( rc > 1 )); then
        fail "$name: '$*' exited with $rc"
        head -c 2000 "$work/err"
    fi
}

# Each disc is read with the command's default reading and with the base
# reading (-o plain); the expectations after the loop are the base reading's.
full=$isofs
plain=$work/isofs-plain
printf '#!/bin/sh\nexec "%s" -o plain "$@"\n' "$full" >"$plain"
chmod 0755 "$plain"

cases=0
for reading in full plain; do
isofs=${!reading}
for image in "$work"/img/*.iso; do
    name="$(basename "$image" .iso) ($reading)"
    cases=$((cases + 1))
    run "$name" "$isofs" info "$image"
    run "$name" "$isofs" find "$image"
    # Every path find printed, as far as a line holds one.
    mapfile -t paths < <("$isofs" find "$image" 2>/dev/null | grep "^/" | head -n 200)
    run "$name" "$isofs" ls -l "$image" /
    if (( ${#paths[@]} )); then
        run "$name" "$isofs" stat "$image" "${paths[@]}"
        run "$name" "$isofs" cat "$image" "${paths[@]}"
        for path in "${paths[@]:0:20}"; do run "$name" "$isofs" readlink "$image" "$path"; done
    fi

    rm -rf "$work/s"
    mkdir -p "$work/s/a/b/out"
    run "$name" "$isofs" extract --no-progress -C "$work/s/a/b/out" "$image"
    # Nothing outside the -C directory but the directories above it.
    while IFS= read -r -d '' path; do
        case "$path" in
            "$work" | "$work/s" | "$work/s/a" | "$work/s/a/b" | "$work/s/a/b/out" | "$work/s/a/b/out/"*) ;;
            "$work/img" | "$work/img/"* | "$work/out" | "$work/err" | "$plain") ;;
            *) fail "$name: extract wrote $path" ;;
        esac
    done < <(find "$work" -print0)
done
done
isofs=$plain
# Walks that would be endless or exponential if they went by paths: each
# directory once, and the second way in reported.
# expect NAME WANT COMMAND...: the command's output has WANT matching lines
# for the pattern in $pattern.
expect() {
    local name=$1 want=$2; shift 2
    run "$name" "$@"
    local got
    got=$(grep -c -e "$pattern" "$work/out" "$work/err" | awk -F: '{ n += $NF } END { print n }')
    [[ $got == "$want" ]] || fail "$name: '$*' gave $got lines matching '$pattern', not $want"
}
shared=$work/img/shared-subdirectories.iso
pattern='/END.TXT$'
expect shared 1 "$isofs" find "$shared"
pattern='^isofs: /B: the same directory as /A, not listed again$'
expect shared 1 "$isofs" find "$shared"
expect shared 1 "$isofs" ls -R "$shared"
pattern='^END.TXT$'
expect shared 1 "$isofs" ls -R "$shared"
rm -rf "$work/s" && mkdir -p "$work/s"
run shared "$isofs" extract --no-progress -C "$work/s" "$shared"
[[ $(find "$work/s" -name END.TXT | wc -l) == 1 ]] || fail "shared: extract did not make END.TXT once"

echo "$cases crafted discs through isofs, $failures failures"
(( failures == 0 ))
