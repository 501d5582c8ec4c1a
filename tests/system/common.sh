# What the system tests share: counting passes and failures, and one check.
# Sourced; the caller ends with `finish`.

FAILED=0
pass() { echo "ok: $1"; }
fail() { FAILED=$((FAILED + 1)); echo "FAIL: $1"; [ $# -gt 1 ] && printf '%s\n' "$2" | sed 's/^/    /' | head -30; }
# expect NAME STATUS PATTERN COMMAND...: the command exits STATUS and its
# output (both streams) matches the extended regular expression PATTERN.
expect() {
    local name=$1 status=$2 pattern=$3 out rc
    shift 3
    out=$("$@" 2>&1)
    rc=$?
    if [ "$rc" = "$status" ] && printf '%s\n' "$out" | grep -Eq -- "$pattern"; then
        pass "$name"
    else
        fail "$name" "exit $rc, wanted $status matching /$pattern/:
$out"
    fi
}
finish() {
    [ "$FAILED" = 0 ] || { echo "$FAILED failed"; exit 1; }
    echo "all passed"
}
