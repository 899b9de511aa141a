#!/usr/bin/env bash
# Times the whole kalp program writing the KiCad board of the largest board
# (kalp --to=kicad BOARD OUT, nets included) against cp of the very file it
# wrote, in alternating runs, and prints the median of the ratios against
# the target of 1.5. The TRAX file of the same board is timed beside it.
#
# Usage: bench/kicad.sh [BUILD_DIR]   (default: build/bench, the bench preset)
# RUNS (default 21) sets the number of runs of each program.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$root/build/bench}")
runs=${RUNS:-21}

work=$(mktemp -d "${TMPDIR:-/tmp}/kalp-kicad.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [[ ! -f $build/CMakeCache.txt ]]; then
  if [[ $build != "$root/build/bench" ]]; then
    echo "kicad.sh: $build is not a configured build directory" >&2
    exit 2
  fi
  (cd "$root" && cmake --preset bench >"$work/configure.log" 2>&1) || { cat "$work/configure.log" >&2; exit 1; }
fi
cmake --build "$build" --target kalp write_max_board >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }

bin=$build/bin
cd "$work"

now_us() {
  local t=${EPOCHREALTIME//[!0-9]/}
  echo $((10#$t))
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

"$bin/write_max_board" full.brd 1
"$bin/kalp" --to=kicad full.brd full.kicad_pcb  # warm the page cache and the program
"$bin/kalp" full.brd full.pcb

: >kicad.us
: >cp.us
: >ratio
: >trax.us
for ((i = 0; i < runs; i++)); do
  # Each file is written anew: no earlier one is looked at, none written over.
  rm -f copy.kicad_pcb full.kicad_pcb full.pcb
  t0=$(now_us)
  "$bin/kalp" --to=kicad full.brd full.kicad_pcb
  t1=$(now_us)
  cp full.kicad_pcb copy.kicad_pcb
  t2=$(now_us)
  "$bin/kalp" full.brd full.pcb
  t3=$(now_us)
  echo $((t1 - t0)) >>kicad.us
  echo $((t2 - t1)) >>cp.us
  echo $((t3 - t2)) >>trax.us
  awk -v k=$((t1 - t0)) -v c=$((t2 - t1)) 'BEGIN {printf "%.3f\n", k / c}' >>ratio
done

kicad=$(median <kicad.us)
cp_time=$(median <cp.us)
trax=$(median <trax.us)
ratio=$(median <ratio)
printf '| board | its TRAX file | KiCad board out | kalp --to=kicad | cp of it | ratio (median) | kalp (TRAX) |\n'
printf '|---|---|---|---|---|---|---|\n'
printf '| full | %s B | %s B | %s µs | %s µs | %s | %s µs |\n' "$(stat -c %s full.pcb)" "$(stat -c %s full.kicad_pcb)" \
  "$kicad" "$cp_time" "$ratio" "$trax"
if awk -v r="$ratio" 'BEGIN {exit !(r <= 1.5)}'; then
  echo "target met: the KiCad board takes at most 1.5 times cp of it ($ratio)"
else
  echo "target missed: the KiCad board takes $ratio times cp of it (target 1.5)"
fi
