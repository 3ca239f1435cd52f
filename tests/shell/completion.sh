#!/usr/bin/env bash
# kvrctl's bash and zsh completions and its manual page against what `kvrctl --help` says:
# every command and every option is offered where it belongs and is in the manual page. The
# completion is driven as bash drives it: each case sets the words of a command line and
# compares what the completion offers for the last one.
set -uo pipefail
bin=${KVR_BIN_DIR:?}
completions=${KVR_COMPLETION_DIR:?}
man1=${KVR_MAN_DIR:?}
# shellcheck source=/dev/null
source "$completions/kvrctl"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
offered() {  # the words of a command line, the last one being completed
  COMP_WORDS=("$bin/kvrctl" "$@")
  COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
  _kvrctl
  echo "${COMPREPLY[*]}"
}
expect() {
  local want=$1; shift
  local got
  got=$(offered "$@")
  [[ $got == "$want" ]] || fail "kvrctl $*  offered [$got], expected [$want]"
}
sorted() { tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' '; }

# What the program itself says: its commands, and each command's options.
commands=$("$bin/kvrctl" --help | awk '/^Commands:/ { on = 1; next } on && /^$/ { exit }
                                       on && /^  [a-z]/ { print $1 }')
[[ -n $commands ]] || fail "no commands found in kvrctl --help"
options_of() {  # the options a help text lists, long forms
  grep -oE '^  (-[a-z], )?--[a-z-]+' | sed -E 's/^  (-[a-z], )?//'
}
all_options=$("$bin/kvrctl" --help | options_of | sort -u)
expect "$(echo $commands)" ""
placed=""
for command in $commands; do
  own=$("$bin/kvrctl" "$command" --help | options_of)
  [[ -n $own ]] || fail "kvrctl $command --help lists no options"
  got=$(offered "$command" p "--" | sorted)
  [[ $got == "$(echo "$own" | sorted)" ]] ||
    fail "kvrctl $command p --<TAB> offered [$got], its help lists [$(echo $own)]"
  placed+=" $own"
done
for option in $all_options; do
  grep -qx -- "$option" <(echo "$placed" | tr ' ' '\n') ||
    fail "$option is in kvrctl --help but in no command's own help"
done

expect "read regions" "re"
expect "read" "rea"
expect "--help --version" "--"
expect "--count" "program" "p" "--co"
expect "" "write" "p" "--co"
expect "Disable Odd\\ Parity Even\\ Parity" "write" "p" "--parity" ""
expect "7\\ \\(MAX\\)" "write" "p" "--power" "7"
expect "1K/1.2K 10K/9.6K" "write" "p" "--air-rate" "1"
expect "50ms 5.0s" "write" "p" "--wake" "5"
expect "--verify-only" "program" "p" "--veri"
expect "--strict-region" "verify" "p" "--str"
expect "EU" "write" "p" "--region" "E"
expect "--json --region --strict-region --help --version" "compare" "a" "b" "--"
# A value is not taken for the port: after it, options still follow the command.
expect "--from" "write" "--power" "3" "p" "--fro"
expect "" "write" "p" "--freq" ""
# The other options with values offer them: the families, the versions, the table's bands.
expect "71 35" "program" "p" "--expect-family" ""
expect "1.0 1.1 1.2 1.3 1.4 1.5 1.6 1.7 1.8 1.9" "write" "p" "--min-version" "1"
expect "863-870 865-867" "program" "p" "--expect-freq-band" "86"
expect "0\\ \\(MIN\\) 1 2 3 4 5 6 7\\ \\(MAX\\)" "program" "p" "--power" ""
expect "" "program" "p" "--count" ""

# The manual pages: every command and option of each program's help.
manual() { MANWIDTH=300 LC_ALL=C man -l "$1" 2>/dev/null | col -b; }
kvrctl_page=$(manual "$man1/kvrctl.1")
for word in $commands $all_options; do
  grep -qE -- "(^|[^a-z-])$word([^a-z-]|\$)" <<<"$kvrctl_page" || fail "man kvrctl lacks $word"
done
grep -E '^ +4 ' <<<"$kvrctl_page" | grep -q "refused" ||
  fail "man kvrctl: exit status 4 does not mention refused modules"
# Every exit status --help lists is in the manual page and in the README's table.
readme=$(cd "$(dirname "$0")/../.." && pwd)/README.md
codes=$("$bin/kvrctl" --help | awk '/^Exit status:/ { on = 1; next } on && /^  [0-9] / { print $1 }')
[[ $codes == *6* ]] || fail "kvrctl --help lists no exit status 6"
for code in $codes; do
  grep -qE "^ +$code " <<<"$kvrctl_page" || fail "man kvrctl lacks exit status $code"
  grep -q "^| $code |" "$readme" || fail "the README's exit table lacks $code"
done
kvrsim_page=$(manual "$man1/kvrsim.1")
for word in $("$bin/kvrsim" --help | options_of); do
  grep -qE -- "(^|[^a-z-])$word([^a-z-]|\$)" <<<"$kvrsim_page" || fail "man kvrsim lacks $word"
done
[[ -s $man1/kvrctl.1.gz && -s $man1/kvrsim.1.gz && -s $man1/kvrtool.1.gz ]] ||
  fail "the compressed manual pages are missing"

# zsh: the completion is valid zsh and knows every command and option.
if command -v zsh >/dev/null; then
  zsh -n "$completions/_kvrctl" || fail "_kvrctl is not valid zsh"
  for word in $commands $all_options; do
    grep -q -- "$word" "$completions/_kvrctl" || fail "_kvrctl lacks $word"
  done
else
  echo "completion: no zsh here; its completion file is not checked"
fi

# Port names come from `kvrctl ports`: a virtual module's name is offered where a port goes,
# and only there. It runs in a runtime folder of its own, so nothing of the user's is seen.
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
"$bin/kvrsim" --name complete0 >"$XDG_RUNTIME_DIR/kvrsim.out" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -rf "$XDG_RUNTIME_DIR"' EXIT
# Polled, with a generous bound: the port is ready when kvrsim prints its line.
for _ in $(seq 300); do
  grep -q -- "->" "$XDG_RUNTIME_DIR/kvrsim.out" && break
  kill -0 "$sim" 2>/dev/null || break
  sleep 0.1
done
expect "complete0" "read" "comp"
expect "complete0" "program" "complete0" "comp"
expect "" "read" "complete0" "comp"
expect "" "decode" ""
expect "" "ports" ""
# compare's A and B are each a port or a profile file: both are offered, for either operand.
mkdir "$XDG_RUNTIME_DIR/profiles"
touch "$XDG_RUNTIME_DIR/profiles/complete.ini"
pushd "$XDG_RUNTIME_DIR/profiles" >/dev/null
expect "complete.ini complete0" "compare" "comp"
expect "complete.ini complete0" "compare" "complete0" "comp"
popd >/dev/null

[[ $failures -eq 0 ]] && echo "completion: all cases passed"
exit $((failures > 0))
