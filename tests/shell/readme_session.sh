#!/usr/bin/env bash
# Runs every session the README shows, command by command, and compares what each command
# prints with what the README says it prints. A session is a fenced block whose first line is a
# command ("$ ..."); each runs in a folder and a runtime folder of its own, with its own
# background jobs. What differs on every run is not compared: the pseudo-terminal number, the
# time of a record, the figures of a production run's summary, a link test's latencies,
# throughput and garbled bytes (its packets carry their send times), and its progress lines (how
# many come depends on the machine's pace).
set -uo pipefail
bin=${KVR_BIN_DIR:?}
readme=$(cd "$(dirname "$0")/../.." && pwd)/README.md

base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT

normal() {
  sed -E -e 's#/dev/pts/[0-9]+#/dev/pts/N#g' \
    -e 's#[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})#TIME#g' \
    -e 's#in [0-9.]+ s: [0-9]+ modules per hour#in S s: N modules per hour#' \
    -e 's#latency min [0-9.]+ ms, median [0-9.]+ ms, max [0-9.]+ ms#latency min L ms, median L ms, max L ms#' \
    -e 's#throughput [0-9]+ B/s, [0-9]+ % of#throughput T B/s, P % of#' \
    -e 's#[0-9]+ bytes came that made no packet#N bytes came that made no packet#' \
    -e '/^(a-b|b-a): sent [0-9]+ of [0-9]+, /d'
}

# run_session FILE: the commands and expected output of one session, in a subshell of its own.
run_session() (
  local file=$1 work
  work=$(mktemp -d "$base/session.XXXX")
  export XDG_RUNTIME_DIR=$work/runtime PATH="$bin:$PATH"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  cd "$work" || exit 1
  trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null' EXIT

  local failures=0 n=0
  check() {  # command, expected text, actual text
    # Quoted, so that brackets in the expected text are not a pattern.
    if [[ "$(normal <<<"$3")" != "$(normal <<<"$2")" ]]; then
      echo "FAIL: \$ $1" >&2
      diff <(normal <<<"$2") <(normal <<<"$3") >&2
      failures=$((failures + 1))
    fi
  }
  run() {  # command, expected text
    local command=$1 expected=$2 actual
    n=$((n + 1))
    if [[ $command == *"&" ]]; then
      # A program left running: what it prints first is what the README shows. Run by exec in
      # braces, so that a redirection the README gives it (a log to a file) holds as it would
      # typed, and the job is the program itself, which kill ends.
      eval "{ exec ${command%&}; } >out.$n 2>&1 &"
      for _ in $(seq 300); do
        [[ -s out.$n ]] && break
        sleep 0.1
      done
      actual=$(cat out.$n)
    elif [[ $command == "kill %"* ]]; then
      # In this shell, which owns the job, and to its end: the session may go on to start a
      # module of the same name.
      eval "$command" >out.$n 2>&1
      wait "${command#kill }" 2>/dev/null
      actual=$(cat out.$n)
    else
      actual=$(eval "$command" 2>&1)
      # A module's answer must come within the design's wait; on a loaded machine the
      # simulator may miss it now and then, which says nothing of what the README shows. A
      # command that found no module is run again: it changed nothing.
      local tries=1
      while [[ $command == kvrctl* && $tries -lt 3 &&
               $actual == *"no module"* && $expected != *"no module"* ]]; do
        actual=$(eval "$command" 2>&1)
        tries=$((tries + 1))
      done
      # A production run tries a missed read again on the same appearance of the module, and
      # says so; run again it would find its modules written already. The note is left out.
      if [[ $expected != *"trying again"* ]]; then
        actual=$(grep -v -- '; trying again$' <<<"$actual" || true)
      fi
    fi
    check "$command" "$expected" "$actual"
  }

  local line command="" expected=""
  while IFS= read -r line; do
    if [[ $line == '$ '* ]]; then
      [[ -n $command ]] && run "$command" "$expected"
      command=${line#\$ } expected=""
    else
      expected+=${expected:+$'\n'}$line
    fi
  done <"$file"
  [[ -n $command ]] && run "$command" "$expected"
  echo "$n commands" >"$file.count"
  exit $((failures > 0))
)

# Every fenced block that opens with "$ " is a session, one file each.
awk -v base="$base" '
  /^```/ {
    if (inside) { inside = 0; next }
    inside = 1; first = 1; next
  }
  inside && first { first = 0; if ($0 ~ /^\$ /) { n++; file = base "/" n ".session" } else file = "" }
  inside && file != "" { print > file }' "$readme"

sessions=("$base"/*.session)
[[ -e ${sessions[0]} ]] || { echo "readme_session: no session found in $readme" >&2; exit 1; }
failed=0 commands=0
for session in "${sessions[@]}"; do
  run_session "$session" || failed=$((failed + 1))
  commands=$((commands + $(cut -d' ' -f1 "$session.count" 2>/dev/null || echo 0)))
done
[[ $failed -eq 0 ]] && echo "readme_session: ${#sessions[@]} sessions, $commands commands as the README shows them"
exit $((failed > 0))
