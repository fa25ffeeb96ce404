#!/usr/bin/env bash
# The Linux module defines exactly one dynamic symbol, QelMain, and takes err from the stand-in
# log library's version SAPTOR_1, never from the C library. With "self-contained" (the builds
# without sanitizers) it needs nothing but the C library, its loader's companions and the log
# library: the C++ runtime and libgcc are linked in.
#   check_elf.sh MODULE [self-contained]
set -euo pipefail
module="$1"
kind="${2:-}"
syms=$(readelf --dyn-syms --wide "$module")
defined=$(awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK" || $5 == "GNU_UNIQUE") && $8 != "" {print $8}' <<<"$syms" | sed 's/@.*//' | sort -u)
if [ "$defined" != "QelMain" ]; then
  echo "FAIL: defined exports are:"; echo "$defined"; exit 1
fi
if ! grep -Eq ' UND err@SAPTOR_1( |$)' <<<"$syms"; then
  echo "FAIL: err is not bound to err@SAPTOR_1:"; grep -w 'err' <<<"$syms" || true; exit 1
fi
needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
if [ "$kind" = self-contained ]; then
  for lib in $needed; do
    case "$lib" in
      libsaptor.so|libc.so.*|libm.so.*|libdl.so.*|libpthread.so.*|librt.so.*|ld-linux*.so.*) ;;
      *) echo "FAIL: the module needs $lib (all it needs: $needed)"; exit 1 ;;
    esac
  done
  needs="needs only: $needed"
else
  needs="needs (not checked in a sanitizer build, whose runtimes are shared): $needed"
fi
echo "exports: QelMain only; err@SAPTOR_1; $needs"
