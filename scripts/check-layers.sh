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
# Prints what it checked and each violation as file:line; exits 1 when there is any.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A rank=([abi]=0 [platform]=1 [serial]=2 [protocol]=3 [gate]=4 [line]=4 [host]=5)
# Includes between folders of one floor that are allowed: "from>to".
declare -A same_floor_ok=(["gate>line"]=1)

violations=0
violation() {
  echo "  $1: $2"
  violations=$((violations + 1))
}

mapfile -t sources < <(find driver -type f \( -name '*.h' -o -name '*.cpp' \) | LC_ALL=C sort)
declare -A edges=()  # "from>to" for every include between two folders: its first file:line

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
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"driver/[A-Za-z0-9_]+/' "$file" |
             sed -E 's@^([0-9]+):.*"driver/([A-Za-z0-9_]+)/.*@\1:\2@')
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
done < <(grep -rnwE 'DriverRequest|GateTransfer|LineWorkArea' driver/serial driver/protocol || true
         grep -rnE '#[[:space:]]*include[[:space:]]*"[^"]*(abi/records\.h|trailer_timeout\.h)"' \
           driver/serial driver/protocol || true)

if [ "$violations" -ne 0 ]; then
  echo "check-layers: $violations violation(s)"
  exit 1
fi
echo "check-layers: OK"
