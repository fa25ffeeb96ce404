#!/usr/bin/env bash
# The field acceptance kit under Wine: cpack makes the driver's zip and the kit's zip beside it;
# the kit is unpacked and its script, qelfield.cmd, runs under Wine's cmd against the native
# simulator on a pseudo-terminal that the throwaway prefix maps as COM6. Its one report must say
# RESULT: PASS, show the second open succeeding (Wine's way), report the checks that only Windows
# passes as skipped, and hold each step's output.
#   field_kit_test.sh CPACK BUILD_DIR win32|win64 WINE_RUN PRV2SIM
set -euo pipefail
cpack=${1:?cpack}
build=${2:?build folder}
kind=${3:?win32 or win64}
wine_run=${4:?wine-run.sh}
sim=${5:?prv2sim}
source "$(dirname "$0")/../support/wine_sim.sh"
work=$sim_work
fail() { echo "FAIL: $*"; exit 1; }

"$cpack" --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
kit=$(ls "$work"/pkg/qelprv-*-"$kind"-fieldkit.zip) || fail "cpack made no field kit zip"
ls "$work"/pkg/qelprv-*-"$kind".zip >/dev/null || fail "cpack made no driver zip beside the kit"
echo "kit: $(basename "$kit")"
mkdir "$work/unpacked"
unzip -q "$kit" -d "$work/unpacked"
root=$(ls -d "$work"/unpacked/qelprv-*-fieldkit)
(cd "$root" && find . -type f | sort)
for f in qelfield.cmd README.txt field-test.md serial_tests.exe qelhost.exe QELPRV.DLL SAPTOR.DLL; do
  [ -f "$root/$f" ] || fail "the kit has no $f"
done
# Windows' cmd wants CRLF line ends in a script.
[ "$(grep -c $'\r$' "$root/qelfield.cmd")" -eq "$(wc -l <"$root/qelfield.cmd")" ] ||
  fail "qelfield.cmd has lines without CRLF"

start_sim "$sim" COM6
# Wine's cmd takes the script by its Windows path; the report lands in the current folder.
cmd_path="Z:${root//\//\\}\\qelfield.cmd"
cd "$root"
set +e
"$wine_run" cmd /c "$cmd_path" COM6 >"$work/console.raw" 2>&1
rc=$?
set -e
tr -d '\r' <"$work/console.raw" >"$work/console"
echo "--- console ($rc)"
cat "$work/console"
report="$root/qelprv-field-report.txt"
[ -f "$report" ] || fail "no report"
tr -d '\r' <"$report" >"$work/report"
echo "--- report"
cat "$work/report"
stop_sim

status=0
expect() {  # TEXT: in the report
  grep -qF -- "$1" "$work/report" || { echo "FAIL: no \"$1\" in the report"; status=1; }
}
[ "$rc" -eq 0 ] || { echo "FAIL: qelfield.cmd exited with $rc"; status=1; }
grep -qF "RESULT: PASS" "$work/console" || { echo "FAIL: the console does not say RESULT: PASS"; status=1; }
expect "QELPRV field acceptance test, kit "
expect "port: COM6"
expect "=== 1. the serial tests: serial_tests.exe"
expect "running under Wine "
expect "[       OK ] SerialWineTest.OpenConfigureWriteAndRead"
expect "[       OK ] SerialWineTest.SecondOpenOfAnOpenPortFailsOnWindows"
expect "[  SKIPPED ] SerialWineTest.WriteEndsWhenItsTimeoutsRunOut"
expect "[  SKIPPED ] SerialWineTest.CloseEndsAWaitingReadAtOnceOnWindows"
expect "Wine's CancelIoEx does not end another thread's read"
expect "[  SKIPPED ] SerialWineTest.EveryFormatThePortTakes"
expect "formats of COM6: format, taken, reads back"
expect "  8N1    yes    yes"
expect "[  SKIPPED ] SerialWineTest.UnplugAndReplugOfAUsbAdapterHeals"
expect "=== 2. qelhost.exe info: the driver loads"
expect "short name        PRV - Landis & Staefa PRV2"
expect '$SP = 21 (float, ok)'
expect '$SP = 22.5 (float): ok (0)'
expect '$SP = 22.5 (float, ok)'
expect "RESULT: PASS"
if grep -qF "[  FAILED  ]" "$work/report"; then echo "FAIL: a serial test failed"; status=1; fi
[ "$sim_rc" -eq 0 ] || { echo "FAIL: the simulator exited with $sim_rc"; status=1; }
[ "$status" -eq 0 ] && echo "PASS"
exit $status
