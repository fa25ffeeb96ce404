#!/usr/bin/env bash
# Hardened ELF files: read-only relocations bound at load time (GNU_RELRO, BIND_NOW), the stack
# protector, no RUNPATH entry that is empty (the current folder) or names the build tree, and
# with "fortify" (the optimised builds) the checked variants of the C library's string and
# memory functions.
#   check_hardening.sh [fortify] FILE...
set -euo pipefail
fortify=no
if [ "${1:-}" = fortify ]; then fortify=yes; shift; fi
status=0
for file in "$@"; do
  name=$(basename "$file")
  headers=$(readelf --program-headers --wide "$file")
  dynamic=$(readelf --dynamic --wide "$file")
  symbols=$(readelf --dyn-syms --wide "$file")
  problems=()
  grep -q 'GNU_RELRO' <<<"$headers" || problems+=("no GNU_RELRO segment (-z relro)")
  grep -Eq '\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" ||
    problems+=("no BIND_NOW (-z now)")
  grep -q '__stack_chk_fail' <<<"$symbols" || problems+=("no stack protector (__stack_chk_fail)")
  runpath=$(sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p' <<<"$dynamic")
  if [ -n "$runpath" ]; then
    IFS=: read -r -a entries <<<"$runpath:"
    for entry in "${entries[@]}"; do
      case "$entry" in
        '') problems+=("an empty RUNPATH entry (the current folder): [$runpath]") ;;
        '$ORIGIN'*) ;;
        *) problems+=("a RUNPATH entry outside \$ORIGIN: $entry") ;;
      esac
    done
  fi
  if [ "$fortify" = yes ] && ! grep -Eq '__[a-z_]+_chk@' <<<"$symbols"; then
    problems+=("no checked C library functions (-D_FORTIFY_SOURCE=2)")
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    echo "$name: relro, bind-now, stack protector${runpath:+, RUNPATH [$runpath]}$([ "$fortify" = yes ] && echo ', fortified')"
  else
    for p in "${problems[@]}"; do echo "FAIL: $name: $p"; done
    status=1
  fi
done
exit $status
