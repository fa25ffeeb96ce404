#!/usr/bin/env bash
# Each Windows program or DLL given loads on the oldest Windows this project supports: every name
# it imports from KERNEL32.dll and msvcrt.dll is one that Windows exports there (the list EXPORTS:
# XP SP3 for win32; XP x64 and Server 2003 SP2 for win64, with the names of "[DLL x64]"), and its
# PE header asks for that Windows (subsystem and OS version 5.1 for win32, 5.2 for win64).
#   check_imports.sh OBJDUMP win32|win64 EXPORTS FILE...
set -euo pipefail
objdump="$1"; arch="$2"; exports_list="$3"
shift 3
case "$arch" in
  win32) version=5.1 ;;
  win64) version=5.2 ;;
  *) echo "FAIL: unknown architecture $arch"; exit 1 ;;
esac
listed() {  # DLL: the names the list gives for it on this architecture
  awk -v dll="$1" -v arch="$arch" '
    /^#/ || NF == 0 {next}
    /^\[/ {gsub(/[][]/, ""); f = ($1 == dll && (NF == 1 || (arch == "win64" && $2 == "x64"))); next}
    f {print $1}' "$exports_list" | sort -u
}
status=0
for file in "$@"; do
  dump=$("$objdump" -p "$file")
  imports_of() {  # DLL: the names FILE imports from it
    awk -v dll="$1" '/DLL Name:/ {f = ($3 == dll); next} f && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ {print $3}' <<<"$dump" | sort -u
  }
  bad=0
  for d in KERNEL32.dll msvcrt.dll; do
    not_there=$(comm -23 <(imports_of "$d") <(listed "$d"))
    if [ -n "$not_there" ]; then
      echo "FAIL: $(basename "$file") imports from $d what Windows $version does not export:" $not_there
      bad=1
    fi
  done
  for field in MajorSubsystemVersion MinorSubsystemVersion MajorOSystemVersion MinorOSystemVersion; do
    want=${version%.*}
    case "$field" in Minor*) want=${version#*.} ;; esac
    got=$(awk -v f="$field" '$1 == f {print $2}' <<<"$dump")
    [ "$got" = "$want" ] || { echo "FAIL: $(basename "$file"): $field is $got, not $want"; bad=1; }
  done
  count=$(cat <(imports_of KERNEL32.dll) <(imports_of msvcrt.dll) | wc -l)
  [ "$bad" -eq 0 ] && echo "$(basename "$file"): for Windows $version, $count system functions, all in $(basename "$exports_list")"
  [ "$bad" -eq 0 ] || status=1
done
exit $status
