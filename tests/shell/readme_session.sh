#!/usr/bin/env bash
# Runs the kvrctl sessions that the README shows, command by command and session after session,
# and compares what each command prints with what the README says it prints. Each session is
# the block after a line "<!-- tried in CI: tests/shell/readme_session.sh -->". The
# pseudo-terminal number and the time of a record, which differ on every run, are the only
# things not compared.
set -uo pipefail
bin=${KVR_BIN_DIR:?}
readme=$(cd "$(dirname "$0")/../.." && pwd)/README.md

work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/runtime PATH="$bin:$PATH"
mkdir -m 700 "$XDG_RUNTIME_DIR"
cd "$work" || exit 1
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

mapfile -t lines < <(awk '
  /<!-- tried in CI: tests\/shell\/readme_session.sh -->/ { found = 1; next }
  found && /^```/ { if (inside) found = 0; inside = !inside; next }
  inside { print }' "$readme")
[[ ${#lines[@]} -gt 0 ]] || { echo "readme_session: no session found in $readme" >&2; exit 1; }

normal() {
  sed -E -e 's#/dev/pts/[0-9]+#/dev/pts/N#g' \
    -e 's#[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(Z|[+-][0-9:]{5})#TIME#g' \
    -e 's#in [0-9.]+ s: [0-9]+ modules per hour#in S s: N modules per hour#'
}
failures=0
check() {  # command, expected text, actual text
  if [[ $(normal <<<"$3") != $(normal <<<"$2") ]]; then
    echo "FAIL: \$ $1" >&2
    diff <(normal <<<"$2") <(normal <<<"$3") >&2
    failures=$((failures + 1))
  fi
}

n=0
run() {  # command, expected text
  local command=$1 expected=$2 actual
  n=$((n + 1))
  if [[ $command == *"&" ]]; then
    # A program left running: what it prints first is what the README shows.
    eval "${command%&} >out.$n 2>&1 &"
    for _ in $(seq 300); do
      [[ -s out.$n ]] && break
      sleep 0.1
    done
    actual=$(cat out.$n)
  elif [[ $command == "kill %"* ]]; then
    # In this shell, which owns the job, and to its end: the next session starts a module of
    # the same name.
    eval "$command" >out.$n 2>&1
    wait "${command#kill }" 2>/dev/null
    actual=$(cat out.$n)
  else
    actual=$(eval "$command" 2>&1)
    # A module's answer must come within the design's wait; on a loaded machine the simulator
    # may miss it now and then, which says nothing of what the README shows. Ask again.
    local tries=1
    # A production run says so with "trying again" when a read before writing went unanswered.
    while [[ $command == kvrctl* && $tries -lt 3 &&
             (($actual == *"no module"* && $expected != *"no module"*) ||
              ($actual == *"trying again"* && $expected != *"trying again"*)) ]]; do
      actual=$(eval "$command" 2>&1)
      tries=$((tries + 1))
    done
  fi
  check "$command" "$expected" "$actual"
}

command="" expected=""
for line in "${lines[@]}"; do
  if [[ $line == '$ '* ]]; then
    [[ -n $command ]] && run "$command" "$expected"
    command=${line#\$ } expected=""
  else
    expected+=${expected:+$'\n'}$line
  fi
done
[[ -n $command ]] && run "$command" "$expected"

[[ $failures -eq 0 ]] && echo "readme_session: $n commands as the README shows them"
exit $((failures > 0))
