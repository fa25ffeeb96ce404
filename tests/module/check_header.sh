#!/usr/bin/env bash
# include/qelprv.h compiles, warning-free and pedantic, as C89, C99, C11, C++98 and C++11 with
# every compiler given (gcc and g++ of the build machine, and the mingw compilers where they are
# installed), and in each of those modes its layout checks are live: with int32_t widened to
# 64 bits ahead of the header, the same compile must fail.
#   check_header.sh HEADER_DIR COMPILER...   (a name ending in ++ compiles C++, else C)
set -uo pipefail
dir="${1:?the folder of qelprv.h}"; shift
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
printf '#include "qelprv.h"\nint qel_header_probe(void) { return QEL_OK; }\n' >"$work/plain.c"
printf '#include <stdint.h>\n#define int32_t int64_t\n#include "qelprv.h"\nint qel_header_probe(void) { return QEL_OK; }\n' >"$work/broken.c"
fail=0; ran=0
for cc in "$@"; do
  if ! command -v "$cc" >/dev/null; then echo "skip: $cc is not installed"; continue; fi
  case "$cc" in
    *++) modes="c++98 c++11"; lang=c++ ;;
    *) modes="c89 c99 c11"; lang=c ;;
  esac
  for std in $modes; do
    flags=(-x "$lang" "-std=$std" -pedantic-errors -Wall -Wextra -Werror -Wundef -I "$dir" -c -o /dev/null)
    if ! out=$("$cc" "${flags[@]}" "$work/plain.c" 2>&1); then
      echo "FAIL: $cc -std=$std does not compile qelprv.h:"; echo "$out"; fail=1
    elif "$cc" "${flags[@]}" "$work/broken.c" >/dev/null 2>&1; then
      echo "FAIL: $cc -std=$std: the layout checks let a 64-bit int32_t through"; fail=1
    else
      echo "ok: $cc -std=$std"; ran=$((ran + 1))
    fi
  done
done
[ "$ran" -gt 0 ] || { echo "FAIL: no compiler ran"; exit 1; }
exit "$fail"
