#!/usr/bin/env bash
# Times two kalp programs against each other and against cp of their output,
# on the largest boards (full, moves, random): each round runs A, then cp of
# A's TRAX file, then B, all through the command line (kalp BOARD TRAX, the
# TRAX file removed beforehand, outside the timing). Prints, per board, the
# medians of the round-by-round ratios A/cp, B/cp and B/A with their
# quartiles: B/A is how much faster or slower B is, under the same load.
# Both must write the same bytes (compared after the last round).
#
# Usage: bench/ab_pairs.sh KALP_A KALP_B [BUILD_DIR]
#   e.g. copy build/bench/bin/kalp aside, change the code, rebuild, then
#   bench/ab_pairs.sh /tmp/kalp.before build/bench/bin/kalp
# ROUNDS (default 101) sets the number of rounds per board; BOARDS the boards;
# TO=kicad times kalp --to=kicad BOARD OUT (the KiCad board) instead.
set -euo pipefail

[[ $# -ge 2 ]] || { sed -n '2,15p' "$0" >&2; exit 2; }
a=$(realpath "$1")
b=$(realpath "$2")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${3:-$root/build/bench}")
rounds=${ROUNDS:-101}
read -r -a boards <<<"${BOARDS:-random full moves}"
case ${TO:-trax} in
  trax) to=() ;;
  kicad) to=(--to=kicad) ;;
  *) echo "ab_pairs.sh: TO is trax or kicad" >&2; exit 2 ;;
esac

cmake --build "$build" --target write_max_board >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/kalp-ab.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

now_us() {
  local t=${EPOCHREALTIME//[!0-9]/}
  echo $((10#$t))
}

# The median and the quartiles of a column of numbers.
spread() { sort -g | awk '{v[NR] = $1} END {printf "%.3f (quartiles %.3f to %.3f)", v[int((NR + 1) / 2)], v[int(NR / 4) + 1], v[int(3 * NR / 4)]}'; }

declare -A args=([full]=1 [moves]="1 moves" [random]=random)
echo "kalp A: $a"
echo "kalp B: $b"
echo "$rounds rounds per board, load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for board in "${boards[@]}"; do
  # shellcheck disable=SC2086 # "1 moves" is two arguments
  "$build/bin/write_max_board" "$board.brd" ${args[$board]}
  "$a" "${to[@]}" "$board.brd" warm.pcb && rm -f warm.pcb
  : >rounds.txt
  for ((i = 0; i < rounds; i++)); do
    rm -f a.pcb && t0=$(now_us) && "$a" "${to[@]}" "$board.brd" a.pcb && t1=$(now_us)
    rm -f c.pcb && t2=$(now_us) && cp a.pcb c.pcb && t3=$(now_us)
    rm -f b.pcb && t4=$(now_us) && "$b" "${to[@]}" "$board.brd" b.pcb && t5=$(now_us)
    echo "$((t1 - t0)) $((t3 - t2)) $((t5 - t4))" >>rounds.txt
  done
  cmp a.pcb b.pcb
  printf '%-7s A/cp %s, B/cp %s, B/A %s\n' "$board" \
    "$(awk '{print $1 / $2}' rounds.txt | spread)" "$(awk '{print $3 / $2}' rounds.txt | spread)" \
    "$(awk '{print $3 / $1}' rounds.txt | spread)"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
