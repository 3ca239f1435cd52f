#!/usr/bin/env bash
# kvrctl's bash completion, driven as bash drives it: each case sets the words of a command
# line and compares what the completion offers for the last one.
set -uo pipefail
bin=${KVR_BIN_DIR:?}
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=/dev/null
source "$root/tools/kvrctl/kvrctl.bash-completion"

failures=0
expect() {
  local want=$1; shift
  COMP_WORDS=("$bin/kvrctl" "$@")
  COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
  _kvrctl
  local got="${COMPREPLY[*]}"
  if [[ $got != "$want" ]]; then
    echo "FAIL: kvrctl $*  offered [$got], expected [$want]" >&2
    failures=$((failures + 1))
  fi
}

expect "ports detect read write program verify compare regions" ""
expect "read regions" "re"
expect "read" "rea"
expect "--help --version" "--"
expect "--json" "read" "p" "--"
expect "--count" "program" "p" "--co"
expect "" "write" "p" "--co"
expect "Disable Odd\\ Parity Even\\ Parity" "write" "p" "--parity" ""
expect "7\\ \\(MAX\\)" "write" "p" "--power" "7"
expect "1K/1.2K 10K/9.6K" "write" "p" "--air-rate" "1"
expect "50ms 5.0s" "write" "p" "--wake" "5"
expect "--verify-only" "program" "p" "--veri"
expect "--strict-region" "verify" "p" "--str"
expect "EU" "write" "p" "--region" "E"
expect "--json --region --strict-region" "compare" "a" "b" "--"
# A value is not taken for the port: after it, options still follow the command.
expect "--from" "write" "--power" "3" "p" "--fro"

# Port names come from `kvrctl ports`: a virtual module's name is offered. It runs in a
# runtime folder of its own, so nothing of the user's is seen or touched.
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

[[ $failures -eq 0 ]] && echo "completion: all cases passed"
exit $((failures > 0))
