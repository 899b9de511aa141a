#!/usr/bin/env bash
# Times the whole kalp program against cp of the very file it wrote, and
# measures its peak resident memory, on the max boards (empty, quarter, half,
# full, the full board with only moves among its tracks, which is as large
# but writes 2.1 MB instead of 3.9, and the full board of random content,
# whose vertex kinds cannot be guessed, 2.5 MB out): the dialogue (the names
# on standard input) and, beside it, the command line with one board
# (kalp BOARD TRAX), which shares its conversion.
# Prints a Markdown table and the three targets, on the dialogue:
#   - kalp on the full board, on the one with only moves and on the random
#     one takes at most 1.3 times as long as cp of its output, through the
#     dialogue and through the one-board command line (median of the ratios
#     of alternating runs);
#   - its peak resident memory is at most 1.5 MB above that on the empty board;
#   - the time grows linearly: the full board costs about 4 times the quarter.
#
# Usage: bench/compare.sh [BUILD_DIR]   (default: build/bench, the bench preset)
# RUNS (default 21) sets the number of runs of each program per board.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$root/build/bench}")
runs=${RUNS:-21}

work=$(mktemp -d "${TMPDIR:-/tmp}/kalp-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Builds only what the comparison runs; the build's output is shown when it fails.
if [[ ! -f $build/CMakeCache.txt ]]; then
  if [[ $build != "$root/build/bench" ]]; then
    echo "compare.sh: $build is not a configured build directory" >&2
    exit 2
  fi
  (cd "$root" && cmake --preset bench >"$work/configure.log" 2>&1) || { cat "$work/configure.log" >&2; exit 1; }
fi
cmake --build "$build" --target kalp write_max_board peak_rss kalp_bench >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 1; }

bin=$build/bin
cd "$work"

# Microseconds since the epoch, without starting a process.
now_us() {
  local t=${EPOCHREALTIME//[!0-9]/}
  echo $((10#$t))
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

run_kalp() {  # board file, TRAX file (removed beforehand, outside the timing)
  local status=0
  "$bin/kalp" <"$1.answers" >/dev/null || status=$?
  if [[ $status -ne 0 ]]; then
    echo "compare.sh: kalp failed on $1 with status $status:" >&2
    "$bin/kalp" <"$1.answers" >&2 || true
    exit 1
  fi
}

run_command_line() {  # board file, TRAX file (removed beforehand, outside the timing)
  local status=0
  "$bin/kalp" "$1" "$2" || status=$?
  if [[ $status -ne 0 ]]; then
    echo "compare.sh: kalp $1 $2 failed with status $status" >&2
    exit 1
  fi
}

declare -A kalp_us cp_us ratio rss trax_bytes board_bytes line_us line_ratio
boards=(empty quarter half full moves random)
declare -A fraction=([empty]=0 [quarter]=0.25 [half]=0.5 [full]=1 [moves]="1 moves" [random]=random)

for b in "${boards[@]}"; do
  # shellcheck disable=SC2086 # "1 moves" is two arguments
  "$bin/write_max_board" "$b.brd" ${fraction[$b]}
  board_bytes[$b]=$(stat -c %s "$b.brd")
  printf '%s\n%s\n' "$b.brd" "$b.pcb" >"$b.brd.answers"
  run_kalp "$b.brd" "$b.pcb"  # warm the page cache and the program
  trax_bytes[$b]=$(stat -c %s "$b.pcb")

  run_command_line "$b.brd" "$b.line.pcb"
  cmp "$b.pcb" "$b.line.pcb"

  : >"k.$b" && : >"c.$b" && : >"r.$b" && : >"l.$b" && : >"lr.$b"
  for ((i = 0; i < runs; i++)); do
    rm -f "$b.pcb"
    t0=$(now_us)
    run_kalp "$b.brd" "$b.pcb"
    t1=$(now_us)
    rm -f copy.pcb
    t2=$(now_us)
    cp "$b.pcb" copy.pcb
    t3=$(now_us)
    rm -f "$b.line.pcb"
    t4=$(now_us)
    run_command_line "$b.brd" "$b.line.pcb"
    t5=$(now_us)
    echo $((t1 - t0)) >>"k.$b"
    echo $((t3 - t2)) >>"c.$b"
    echo $((t5 - t4)) >>"l.$b"
    awk -v k=$((t1 - t0)) -v c=$((t3 - t2)) 'BEGIN {printf "%.4f\n", k / c}' >>"r.$b"
    awk -v k=$((t5 - t4)) -v c=$((t3 - t2)) 'BEGIN {printf "%.4f\n", k / c}' >>"lr.$b"
  done
  kalp_us[$b]=$(median <"k.$b")
  cp_us[$b]=$(median <"c.$b")
  ratio[$b]=$(median <"r.$b")
  line_us[$b]=$(median <"l.$b")
  line_ratio[$b]=$(median <"lr.$b")

  : >"m.$b"
  for ((i = 0; i < 5; i++)); do
    rm -f "$b.pcb"
    "$bin/peak_rss" "$bin/kalp" <"$b.brd.answers" 2>&1 >/dev/null | tail -n 1 >>"m.$b"
  done
  rss[$b]=$(median <"m.$b")
done

# The conversion alone, in memory (median of 5 repetitions of the benchmark).
declare -A memory_ms
while IFS=, read -r name _ real _; do
  b=${name#\"ConvertToDiscard/}
  b=${b%_median\"}
  memory_ms[$b]=$(awk -v t="$real" 'BEGIN {printf "%.3f", t}')
done < <("$bin/kalp_bench" --benchmark_filter='^ConvertToDiscard/' --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null | grep '_median"')

ms() { awk -v u="$1" 'BEGIN {printf "%.2f", u / 1000}'; }
two() { awk -v r="$1" 'BEGIN {printf "%.2f", r}'; }

echo "kalp against cp of its output: median of $runs alternating runs each ($(uname -m), $(nproc) CPUs)"
echo
echo "| board | board file | TRAX file | kalp | cp of the TRAX file | ratio to cp | kalp BOARD TRAX | its ratio to cp | peak memory | conversion in memory |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for b in "${boards[@]}"; do
  printf '| %s | %s bytes | %s bytes | %s ms | %s ms | %s | %s ms | %s | %s kB | %s ms |\n' "$b" "${board_bytes[$b]}" \
    "${trax_bytes[$b]}" "$(ms "${kalp_us[$b]}")" "$(ms "${cp_us[$b]}")" "$(two "${ratio[$b]}")" \
    "$(ms "${line_us[$b]}")" "$(two "${line_ratio[$b]}")" "${rss[$b]}" "${memory_ms[$b]:-?}"
done
echo

verdict() { awk "BEGIN {exit !($1)}" && echo met || echo MISSED; }
rss_above=$((rss[full] - rss[empty]))
linear_whole=$(awk -v f="${kalp_us[full]}" -v q="${kalp_us[quarter]}" 'BEGIN {printf "%.2f", f / q}')
linear_net=$(awk -v f="${kalp_us[full]}" -v q="${kalp_us[quarter]}" -v e="${kalp_us[empty]}" \
  'BEGIN {printf "%.2f", (f - e) / (q - e)}')
echo "time of kalp on the full board / cp of its output: ${ratio[full]} (target at most 1.3: $(verdict "${ratio[full]} <= 1.3")); the command line: ${line_ratio[full]} ($(verdict "${line_ratio[full]} <= 1.3"))"
echo "the same on the full board with only moves among its tracks: ${ratio[moves]} ($(verdict "${ratio[moves]} <= 1.3")); the command line: ${line_ratio[moves]} ($(verdict "${line_ratio[moves]} <= 1.3"))"
echo "the same on the full board of random content: ${ratio[random]} ($(verdict "${ratio[random]} <= 1.3")); the command line: ${line_ratio[random]} ($(verdict "${line_ratio[random]} <= 1.3"))"
echo "peak memory on the full board above the empty board: $rss_above kB (target at most 1536 kB: $(verdict "$rss_above <= 1536"))"
linear_memory=$(awk -v f="${memory_ms[full]:-0}" -v q="${memory_ms[quarter]:-0}" 'BEGIN {if (q > 0) printf "%.2f", f / q; else print "?"}')
echo "time full / quarter board: $linear_memory for the conversion in memory (about 4 is linear); for the whole process $linear_whole, or $linear_net above the empty board's"
