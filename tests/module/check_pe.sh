#!/usr/bin/env bash
# QELPRV.DLL is PE32 i386 (win32) or PE32+ x86-64 (win64), exports exactly QelMain, undecorated,
# and imports only from the system DLLs (KERNEL32.dll, the C runtime msvcrt.dll) and SAPTOR.DLL,
# from which it takes err alone. Every name it imports from KERNEL32.dll and msvcrt.dll is one
# that the oldest Windows it supports exports (the list EXPORTS: XP SP3 for win32, XP x64 and
# Server 2003 SP2 for win64), and its PE header asks for that Windows (subsystem and OS version
# 5.1 for win32, 5.2 for win64). It and every further FILE (SAPTOR.DLL, qelhost.exe) take ASLR
# and DEP (DYNAMIC_BASE, NX_COMPAT; on win64 also HIGH_ENTROPY_VA) and carry the relocations
# that ASLR needs.
#   check_pe.sh OBJDUMP DLL win32|win64 EXPORTS [FILE...]
set -euo pipefail
objdump="$1"; dll="$2"; arch="${3:-win32}"; exports_list="${4:?the list of what the oldest supported Windows exports}"
shift 4
hardened() {
  local file="$1" dump flags wanted
  dump=$("$objdump" -p "$file")
  flags=$(awk '/^DllCharacteristics/ {f=1; next} f && /^[ \t]+[A-Z_]+$/ {print $1; next} f {f=0}' <<<"$dump" | sort | tr '\n' ' ')
  wanted="DYNAMIC_BASE NX_COMPAT"
  if [ "$arch" = win64 ]; then wanted="$wanted HIGH_ENTROPY_VA"; fi
  for w in $wanted; do
    grep -qw "$w" <<<"$flags" || { echo "FAIL: $(basename "$file") lacks $w (DllCharacteristics: $flags)"; exit 1; }
  done
  "$objdump" -h "$file" | grep -q ' \.reloc ' || { echo "FAIL: $(basename "$file") has no relocations for ASLR"; exit 1; }
  echo "$(basename "$file"): $flags.reloc"
}
dump=$("$objdump" -p "$dll")
case "$arch" in
  win32) format='pei-i386'; magic='(PE32)'; name='PE32 i386' ;;
  win64) format='pei-x86-64'; magic='(PE32+)'; name='PE32+ x86-64' ;;
  *) echo "FAIL: unknown architecture $arch"; exit 1 ;;
esac
grep -q "file format $format\$" <<<"$("$objdump" -f "$dll")" || { echo "FAIL: not $name"; exit 1; }
grep -qF "Magic" <<<"$dump" && grep -F "Magic" <<<"$dump" | grep -qF "$magic" ||
  { echo "FAIL: the optional header is not $magic"; exit 1; }
dlls=$(awk '/DLL Name:/ {print $3}' <<<"$dump" | sort -u | tr '\n' ' ')
for d in $dlls; do
  case "$d" in
    KERNEL32.dll|msvcrt.dll|SAPTOR.DLL) ;;
    *) echo "FAIL: unexpected import from $d"; exit 1 ;;
  esac
done
grep -q 'SAPTOR.DLL' <<<"$dlls" || { echo "FAIL: SAPTOR.DLL not imported"; exit 1; }
# The names imported from SAPTOR.DLL.
saptor=$(awk '/DLL Name: SAPTOR.DLL/ {f=1; next} /DLL Name:/ {f=0} f && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ {print $3}' <<<"$dump" | sort -u | tr '\n' ' ')
if [ "$saptor" != "err " ]; then echo "FAIL: imports from SAPTOR.DLL: $saptor"; exit 1; fi
# The names imported from each system DLL, against what the oldest supported Windows exports,
# and the Windows version in the PE header.
system=$(bash "$(dirname "$0")/check_imports.sh" "$objdump" "$arch" "$exports_list" "$dll") ||
  { echo "$system"; exit 1; }
# The export table: the names after the "[Ordinal/Name Pointer] Table" heading.
exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ {f=1; next} f && /^[ \t]*\[/ {print $NF; next} f {f=0}' <<<"$dump" | sort -u | tr '\n' ' ')
if [ "$exports" != "QelMain " ]; then echo "FAIL: exports: $exports"; exit 1; fi
echo "$name; imports: $dlls; from SAPTOR.DLL: $saptor; exports: $exports; $system"
for file in "$dll" "$@"; do hardened "$file"; done
