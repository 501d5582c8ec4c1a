#!/bin/bash
# The manual pages and the shell completions keep up with the command: every
# subcommand and every option that `isofs --help` and `isofs CMD --help` list
# is in isofs(1) and in the bash and zsh completions; the pages render
# without warnings; bash completes a table of command lines as expected.
#
# usage: docs_test.sh ISOFS SOURCE_DIR

set -u
ISOFS=${1:?usage: docs_test.sh ISOFS SOURCE_DIR}
SRC=${2:?}
MAN1=$SRC/man/isofs.1
MAN8=$SRC/man/mount.fuse.isofs.8
BASH_COMPLETION=$SRC/completion/isofs.bash
ZSH_COMPLETION=$SRC/completion/_isofs
export LC_ALL=C.UTF-8

source "$(dirname "$0")/common.sh"

subcommands=$("$ISOFS" --help | awk '/^Subcommands:/ { on = 1; next } on && /^$/ { exit } on { print $1 }')
[ -n "$subcommands" ] || fail "no subcommands in isofs --help"
for sub in $subcommands; do
    grep -q "^\\.BI\\? \"\\?$sub\\b" "$MAN1" || fail "subcommand $sub is not described in man/isofs.1"
    grep -qw -- "$sub" "$BASH_COMPLETION" || fail "subcommand $sub is not in completion/isofs.bash"
    grep -q -- "'$sub:" "$ZSH_COMPLETION" || fail "subcommand $sub is not in completion/_isofs"
    options=$("$ISOFS" "$sub" --help | awk '/^Options:/ { on = 1; next } on && /^  +-/ { print $1 }' | tr ',' '\n')
    for option in $options; do
        case $option in -h | --help) continue ;; esac
        roff=${option//-/\\-}
        grep -qF -- "$roff" "$MAN1" || fail "option $option of isofs $sub is not in man/isofs.1"
        grep -qE -- "(^|[ \"(])$option([ \")]|$)" "$BASH_COMPLETION" ||
            fail "option $option of isofs $sub is not in completion/isofs.bash"
        grep -qE -- "(^|[ '{,()*])$option[[',}]" "$ZSH_COMPLETION" ||
            fail "option $option of isofs $sub is not in completion/_isofs"
    done
done

for page in "$MAN1" "$MAN8"; do
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page renders with warnings: $warnings"
done

if command -v zsh >/dev/null; then
    zsh -n "$ZSH_COMPLETION" || fail "completion/_isofs does not parse"
fi
if [ -r /usr/share/bash-completion/bash_completion ]; then
    got=$(bash -c '
        source /usr/share/bash-completion/bash_completion
        source "$1"
        shift
        for line in "$@"; do
            read -ra COMP_WORDS <<<"$line"
            [[ $line == *" " ]] && COMP_WORDS+=("")
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            COMP_LINE=$line COMP_POINT=${#line} COMPREPLY=()
            _isofs isofs "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
            echo "$line=>${COMPREPLY[*]}"
        done' bash "$BASH_COMPLETION" \
        "isofs mo" "isofs --debug l" "isofs ls --ti" "isofs mount -o allow_other,ui" \
        "isofs cat -o jo" "isofs help ex" "isofs extract --no-p")
    expected='isofs mo=>mount
isofs --debug l=>ls
isofs ls --ti=>--time-style
isofs mount -o allow_other,ui=>allow_other,uid=
isofs cat -o jo=>joliet
isofs help ex=>extract
isofs extract --no-p=>--no-progress'
    [ "$got" = "$expected" ] || fail "bash completion: got
$got
expected
$expected"
fi

finish
