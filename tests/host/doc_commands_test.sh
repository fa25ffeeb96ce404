#!/usr/bin/env bash
# Every qelhost command of the docs' code blocks that can run here runs, so that a doc example
# cannot silently go wrong: the lines of README.md and docs/qelhost.md that begin with "qelhost "
# or "$ qelhost " inside a fenced block. A command runs against the simulator (--sim), or needs
# no port (info, define, --help); a command on a real port is skipped and named. It must end
# with the status its comment names ("status N"), or that its shown output names ("refused (1)",
# "failed (2)"), else 0; after a "$ qelhost" line, the block's next lines up to the next "$ " are
# its output and must all appear in what it printed.
#   doc_commands_test.sh QELHOST PRV2SIM DOC...
set -uo pipefail
qelhost_bin=${1:?qelhost}; prv2sim_bin=${2:?prv2sim}; shift 2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
"$prv2sim_bin" --dump-gates >plant.json || { echo "FAIL: prv2sim --dump-gates"; exit 1; }
qelhost() { "$qelhost_bin" "$@"; }
ran=0; skipped=0; failed=0

run_one() {  # DOC LINE COMMAND EXPECTED_OUTPUT_FILE
  local doc=$1 line=$2 cmd=$3 expected=$4 want=0 status
  case "$cmd" in
    *SUBCOMMAND*) echo "skip $doc:$line: $cmd (a pattern, not a command)"; skipped=$((skipped + 1)); return ;;
    *--port*|*--trace*) echo "skip $doc:$line: $cmd (needs a real port)"; skipped=$((skipped + 1)); return ;;
  esac
  case "$cmd" in
    *--sim*|*" info"*|*" define "*|*--help*) ;;
    *) echo "skip $doc:$line: $cmd (needs a real port)"; skipped=$((skipped + 1)); return ;;
  esac
  if [[ "$cmd" =~ status\ ([0-9]) ]]; then want=${BASH_REMATCH[1]}
  elif grep -qF 'refused (1)' "$expected"; then want=1
  elif grep -qF 'failed (2)' "$expected"; then want=2; fi
  cmd=${cmd%%#*}
  timeout 60 bash -c "qelhost_bin='$qelhost_bin'; $(declare -f qelhost); $cmd" </dev/null >"$work/out" 2>&1
  status=$?
  ran=$((ran + 1))
  if [ "$status" != "$want" ]; then
    echo "FAIL $doc:$line: $cmd: status $status, the doc says $want"; sed 's/^/    /' "$work/out" | tail -5
    failed=$((failed + 1)); return
  fi
  while IFS= read -r want_line; do
    [ -n "$want_line" ] || continue
    grep -qF -- "$want_line" "$work/out" || {
      echo "FAIL $doc:$line: $cmd: no line \"$want_line\" in its output"; sed 's/^/    /' "$work/out" | tail -5
      failed=$((failed + 1)); return; }
  done <"$expected"
  echo "ok   $doc:$line: $cmd"
}

for doc in "$@"; do
  name=$(basename "$doc")
  in_block=0; pending=""; pending_line=0; : >"$work/expected"
  n=0
  while IFS= read -r text; do
    n=$((n + 1))
    if [[ "$text" == '```'* ]]; then
      [ -n "$pending" ] && run_one "$name" "$pending_line" "$pending" "$work/expected"
      pending=""; : >"$work/expected"; in_block=$((1 - in_block)); continue
    fi
    [ "$in_block" = 1 ] || continue
    if [[ "$text" =~ ^(\$\ )?qelhost\ [^\ ]*[^:\ ](\ |$) ]]; then
      [ -n "$pending" ] && run_one "$name" "$pending_line" "$pending" "$work/expected"
      : >"$work/expected"; pending=${text#\$ }; pending_line=$n
      # Only a "$ " command has its output below it.
      [[ "$text" == '$ '* ]] && collect=1 || collect=0
    elif [ -n "$pending" ] && [ "$collect" = 1 ]; then
      [[ "$text" == '$ '* ]] || printf '%s\n' "$text" >>"$work/expected"
    fi
  done <"$doc"
done
echo "ran $ran, skipped $skipped, failed $failed"
[ "$ran" -gt 0 ] && [ "$failed" = 0 ]
