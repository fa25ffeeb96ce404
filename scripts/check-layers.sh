#!/usr/bin/env bash
# Checks the driver's layering from its sources alone (no build): instant, so CI runs it first.
#
#   1. Every include of another driver folder goes down the layer order
#        abi < platform < serial < protocol < gate, line < host
#      (gate and line sit on one floor; gate takes the trailer timeout from line, and that is the
#      one direction allowed between them). A folder that is not in the order is an error too.
#   2. The include graph between the driver folders has no cycle.
#   3. The serial and protocol layers take values: nothing in driver/serial/ or driver/protocol/
#      names DriverRequest, GateTransfer or LineWorkArea, or includes driver/abi/records.h or
#      line/trailer_timeout.h.
#
# Includes are read in both forms, "driver/x/..." and <driver/x/...>; a relative include that
# climbs out of its folder ("../x/...") is a violation of its own (it would slip past rule 1).
# Sources are .h, .hpp, .hh, .cpp, .cc and .cxx files. Finding no source at all is an error, so
# that a moved tree cannot pass unchecked.
#
#   check-layers.sh [ROOT]     checks ROOT/driver (ROOT: the repository, by default)
#   check-layers.sh --self-test
#                              runs the check on scratch trees with known faults
#
# Prints what it checked and each violation as file:line; exits 1 when there is any.
set -euo pipefail
script=$(realpath "$0")

if [ "${1:-}" = "--self-test" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  failures=0
  # expect STATUS NAME: builds nothing; checks the tree $scratch/NAME gives STATUS (0 or 1) and,
  # for 1, that the output names the file given in $want.
  expect() {
    local status=$1 name=$2 want=${3:-} out rc
    set +e
    out=$(bash "$script" "$scratch/$name" 2>&1)
    rc=$?
    set -e
    if [ "$rc" != "$status" ] || { [ -n "$want" ] && ! grep -qF -- "$want" <<<"$out"; }; then
      echo "self-test FAILED: $name: exit $rc (wanted $status${want:+, naming $want})"
      echo "$out" | sed 's/^/    /'
      failures=$((failures + 1))
    else
      echo "self-test ok: $name"
    fi
  }
  # tree NAME FILE=CONTENT...: a scratch tree with a sound base and the files given.
  tree() {
    local name=$1 spec file
    shift
    mkdir -p "$scratch/$name/driver/abi" "$scratch/$name/driver/serial" \
      "$scratch/$name/driver/gate" "$scratch/$name/driver/platform"
    printf '#pragma once\n' >"$scratch/$name/driver/abi/fields.h"
    printf '#include "driver/abi/fields.h"\n' >"$scratch/$name/driver/serial/serial.cpp"
    printf '#include <driver/serial/serial.h>\n#include "local.h"\n' \
      >"$scratch/$name/driver/gate/gate.cpp"
    for spec in "$@"; do
      file=${spec%%=*}
      mkdir -p "$(dirname "$scratch/$name/$file")"
      printf '%b\n' "${spec#*=}" >"$scratch/$name/$file"
    done
  }
  tree sound
  expect 0 sound
  tree angle 'driver/serial/up.cpp=#include <driver/gate/gate.h>'
  expect 1 angle driver/serial/up.cpp:1
  tree relative 'driver/serial/up.cpp=// a comment\n#include "../gate/gate.h"'
  expect 1 relative driver/serial/up.cpp:2
  tree hpp 'driver/platform/p.hpp=#include "driver/serial/serial.h"'
  expect 1 hpp driver/platform/p.hpp:1
  tree unknown 'driver/misc/m.h=#pragma once'
  expect 1 unknown driver/misc/m.h:1
  tree values 'driver/serial/v.h=struct X { DriverRequest* r; };'
  expect 1 values driver/serial/v.h:1
  tree records 'driver/serial/r.h=#include <driver/abi/records.h>'
  expect 1 records driver/serial/r.h:1
  mkdir -p "$scratch/empty/driver"
  expect 1 empty "no source"
  expect 1 missing "no source"
  if [ "$failures" -ne 0 ]; then
    echo "check-layers self-test: $failures case(s) failed"
    exit 1
  fi
  echo "check-layers self-test: OK"
  exit 0
fi

if [ $# -ge 1 ]; then
  cd "$1" 2>/dev/null || { echo "check-layers: no source: $1 is no folder"; exit 1; }
else
  cd "$(dirname "$script")/.."
fi

declare -A rank=([abi]=0 [platform]=1 [serial]=2 [protocol]=3 [gate]=4 [line]=4 [host]=5)
# Includes between folders of one floor that are allowed: "from>to".
declare -A same_floor_ok=(["gate>line"]=1)

violations=0
violation() {
  echo "  $1: $2"
  violations=$((violations + 1))
}

mapfile -t sources < <(find driver -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.hh' \
  -o -name '*.cpp' -o -name '*.cc' -o -name '*.cxx' \) 2>/dev/null | LC_ALL=C sort)
declare -A edges=()  # "from>to" for every include between two folders: its first file:line

if [ "${#sources[@]}" -eq 0 ]; then
  echo "check-layers: no source under $(pwd)/driver: nothing was checked"
  exit 1
fi
echo "check-layers: ${#sources[@]} files under driver/"
echo "- includes follow the layer order abi < platform < serial < protocol < gate, line < host"
for file in "${sources[@]}"; do
  from=${file#driver/}
  from=${from%%/*}
  if [ -z "${rank[$from]+x}" ]; then
    violation "$file:1" "folder driver/$from/ is not in the layer order"
    continue
  fi
  while IFS=: read -r line to; do
    [ -n "$line" ] || continue
    [ "$to" != "$from" ] || continue
    [ -n "${edges[$from>$to]+x}" ] || edges["$from>$to"]="$file:$line"
    if [ -z "${rank[$to]+x}" ]; then
      violation "$file:$line" "includes driver/$to/, which is not in the layer order"
    elif [ "${rank[$to]}" -gt "${rank[$from]}" ]; then
      violation "$file:$line" "$from includes $to, a layer above it"
    elif [ "${rank[$to]}" -eq "${rank[$from]}" ] && [ -z "${same_floor_ok[$from>$to]+x}" ]; then
      violation "$file:$line" "$from includes $to, beside it on the same floor"
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]driver/[A-Za-z0-9_]+/' "$file" |
             sed -E 's@^([0-9]+):[^"<]*["<]driver/([A-Za-z0-9_]+)/.*@\1:\2@')
  while IFS=: read -r line _; do
    violation "$file:$line" "a relative include that leaves its folder; write it as driver/<folder>/..."
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]\.\./' "$file" || true)
done

echo "- the include graph between driver folders has no cycle"
declare -A state=()  # unset: not seen; 1: on the current path; 2: done
cycle_from() {
  local node=$1 path=$2 edge next
  state[$node]=1
  for edge in "${!edges[@]}"; do
    [ "${edge%%>*}" = "$node" ] || continue
    next=${edge#*>}
    if [ "${state[$next]:-0}" = 1 ]; then
      # The cycle is the part of the path from next on, closed by this edge.
      local around=" > $path > "
      around=${around#*" > $next > "}
      violation "${edges[$edge]}" "include cycle: $next > $around$next"
    elif [ "${state[$next]:-0}" = 0 ]; then
      cycle_from "$next" "$path > $next"
    fi
  done
  state[$node]=2
}
for folder in $(printf '%s\n' "${!rank[@]}" | LC_ALL=C sort); do
  [ "${state[$folder]:-0}" != 0 ] || cycle_from "$folder" "$folder"
done

echo "- driver/serial/ and driver/protocol/ take values, not host records or the line's globals"
while IFS=: read -r file line text; do
  violation "$file:$line" "${text#"${text%%[![:space:]]*}"}"
done < <(grep -rnwE 'DriverRequest|GateTransfer|LineWorkArea' driver/serial driver/protocol 2>/dev/null || true
         grep -rnE '#[[:space:]]*include[[:space:]]*["<][^">]*(abi/records\.h|trailer_timeout\.h)[">]' \
           driver/serial driver/protocol 2>/dev/null || true)

if [ "$violations" -ne 0 ]; then
  echo "check-layers: $violations violation(s)"
  exit 1
fi
echo "check-layers: OK"
