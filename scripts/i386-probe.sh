#!/usr/bin/env bash
# Tells whether this machine runs 32-bit x86 (i386) programs, as 32-bit Wine and the win32 test
# programs need. Runs a tiny static i386 program (written here byte by byte: it only exits with
# status 42) and reports:
#   exit 0   it ran
#   exit 1   it did not; the reason is printed on stdout in one line
# Some kernels are booted with their 32-bit emulation off (then every i386 program fails with
# "Exec format error", whatever is installed); QEL_ASSUME_NO_WIN32=1 takes this answer on any
# machine, so that the path of a machine without 32-bit support can be tried.
set -uo pipefail

if [ "${QEL_ASSUME_NO_WIN32:-0}" = 1 ]; then
  echo "QEL_ASSUME_NO_WIN32=1: taken as a machine that cannot run 32-bit programs"
  exit 1
fi

probe=$(mktemp)
trap 'rm -f "$probe"' EXIT
# ELF header (52 bytes), one program header (32 bytes), then: mov eax,1; mov ebx,42; int 0x80.
printf '\177ELF\001\001\001\000\000\000\000\000\000\000\000\000' >"$probe"
printf '\002\000\003\000\001\000\000\000\124\200\004\010\064\000\000\000' >>"$probe"
printf '\000\000\000\000\000\000\000\000\064\000\040\000\001\000\000\000\000\000\000\000' >>"$probe"
printf '\001\000\000\000\000\000\000\000\000\200\004\010\000\200\004\010' >>"$probe"
printf '\140\000\000\000\140\000\000\000\005\000\000\000\000\020\000\000' >>"$probe"
printf '\270\001\000\000\000\273\052\000\000\000\315\200' >>"$probe"
chmod +x "$probe"

out=$("$probe" 2>&1)
rc=$?
if [ "$rc" -eq 42 ]; then
  exit 0
fi
reason="this machine cannot run 32-bit (i386) programs: a test program failed (exit status $rc${out:+: $out})"
if grep -qs 'Exec format error' <<<"$out" || [ "$rc" -eq 126 ]; then
  reason="this machine cannot run 32-bit (i386) programs: the kernel's 32-bit emulation is off (boot with ia32_emulation=on to turn it on)"
fi
if dmesg 2>/dev/null | grep -q '32-bit emulation disabled'; then
  reason="this machine cannot run 32-bit (i386) programs: the kernel's 32-bit emulation is off (dmesg: \"32-bit emulation disabled\"; boot with ia32_emulation=on to turn it on)"
fi
echo "$reason"
exit 1
