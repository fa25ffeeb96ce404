#!/usr/bin/env bash
# Runs the example host against the simulator and checks that every step went as expected.
#   run_example.sh linux SIMULATOR HOST MODULE            a pty linked as /tmp/qx....
#   run_example.sh wine  SIMULATOR HOST MODULE WINE_RUN   the pty mapped as COM11 in the prefix
set -euo pipefail
mode=${1:?linux or wine}
sim=${2:?the simulator}
host=${3:?the example host}
module=${4:?the module}
wine_run=${5:-}

if [ "$mode" = wine ]; then
  source "$(dirname "$0")/../tests/support/wine_sim.sh"
  start_sim "$sim" COM11
  out="$sim_work/host.out"
  set +e
  "$wine_run" "$host" COM11 "$module" >"$out" 2>&1
  rc=$?
  set -e
else
  work=$(mktemp -d)
  link="/tmp/qx$(printf '%04x' $((RANDOM % 65536)))"  # 11 characters: a port name
  "$sim" --pty --link "$link" >"$work/sim.out" 2>"$work/sim.err" </dev/null &
  sim_pid=$!
  trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
  for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
  [ -e "$link" ] || { echo "FAIL: the simulator gave no pty"; cat "$work/sim.err"; exit 1; }
  out="$work/host.out"
  set +e
  (cd "$work" && "$host" "$link" "$module") >"$out" 2>&1
  rc=$?
  set -e
fi
tr -d '\r' <"$out"
[ "$rc" -eq 0 ] || { echo "FAIL: the example host exited with $rc"; exit 1; }
grep -q 'all steps as expected' "$out" || { echo "FAIL: not every step as expected"; exit 1; }
grep -q 'log \[32\] QELPRV: Landis&Stafea Driver loaded successfully.' "$out" ||
  { echo "FAIL: the driver's log lines did not reach the sink"; exit 1; }
echo PASS
