#!/usr/bin/env bash
# Runs a Windows test program under Wine with the controller simulator on the other end of a
# pseudo-terminal, which the throwaway prefix maps as two COM ports.
#   run_with_sim.sh SIMULATOR WINE_RUN PORT HIGH_PORT PROGRAM [ARGS...]
# PORT and HIGH_PORT are COM port names (say COM8 and COM38); the program finds them in
# QEL_WINE_PORT and QEL_WINE_PORT_HIGH. A third port, HIGH_PORT with one more (COM39), is a
# pseudo-terminal whose other side reads nothing, so its buffer fills as a port held by flow
# control does; the program finds it in QEL_WINE_PORT_STALLED. The simulator and the stalled
# pty's holder are stopped and the links removed at the end.
set -euo pipefail
: "${QEL_WINEPREFIX:?QEL_WINEPREFIX must name the prefix folder}"
sim=$1 wine_run=$2 port=$3 high=$4
shift 4

source "$(dirname "$0")/../support/wine_sim.sh"
high_link="$QEL_WINEPREFIX/dosdevices/${high,,}"
stalled="COM$(( ${high#COM} + 1 ))"
stalled_link="$QEL_WINEPREFIX/dosdevices/${stalled,,}"
holder=
rm -f "$high_link" "$stalled_link"
trap 'rm -f "$high_link" "$stalled_link"; [ -z "$holder" ] || kill "$holder" 2>/dev/null; _sim_cleanup' EXIT
start_sim "$sim" "$port"
ln -sfn "$sim_pty" "$high_link"

# The stalled port: a pty held open by a process that never reads it.
python3 -c '
import os, pty, sys, time
master, slave = pty.openpty()
print(os.ttyname(slave), flush=True)
time.sleep(600)
' >"$sim_work/stalled" &
holder=$!
for _ in $(seq 50); do [ -s "$sim_work/stalled" ] && break; sleep 0.1; done
stalled_pty=$(head -n 1 "$sim_work/stalled")
if [ -z "$stalled_pty" ]; then
  # The tests of the stalled port would have nothing to run on: fail, never pass without them.
  echo "run_with_sim.sh: no stalled pseudo-terminal could be made" >&2
  exit 1
fi
ln -sfn "$stalled_pty" "$stalled_link"

set +e
QEL_WINE_PORT=$port QEL_WINE_PORT_HIGH=$high QEL_WINE_PORT_STALLED=$stalled \
  "$wine_run" "$@"
rc=$?
set -e
if [ $rc -ne 0 ]; then
  echo "--- simulator log ---" >&2
  tail -n 50 "$sim_work/sim.err" >&2
fi
exit $rc
