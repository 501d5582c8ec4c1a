# What the FUSE test scripts share: counting passes and failures, one
# check, and finding a mount's server or watcher. Sourced.

PASSED=0
FAILED=0
pass() { PASSED=$((PASSED + 1)); echo "ok: $1"; }
fail() { FAILED=$((FAILED + 1)); echo "FAIL: $1"; [ $# -gt 1 ] && printf '%s\n' "$2" | sed 's/^/    /' | head -40; }
# check NAME COMMAND...: passes when the command succeeds.
check() {
    local name=$1 out
    shift
    if out=$("$@" 2>&1); then pass "$name"; else fail "$name" "$out"; fi
}

# The process named COMM (isofs: the server; isofs-watch: its watcher, a
# fork with the same arguments) whose arguments end with MOUNTPOINT, other
# than PID.
process_of() {   # MOUNTPOINT COMM [PID NOT TO NAME]
    local p
    for p in $(pgrep -f -- " $1\$"); do
        [ "$p" != "${3:-}" ] && [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$2" ] && { echo "$p"; return; }
    done
}
server_pid() { process_of "$1" isofs; }
