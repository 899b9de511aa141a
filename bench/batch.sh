#!/usr/bin/env bash
# Times a batch: one call of kalp on a folder of 10,000 small boards (the demo
# board under 10,000 names) against cp -r of the folder of their TRAX files,
# in alternating runs, and measures the batch's peak resident memory on a
# tenth of the boards and on all of them. Prints a Markdown table and the
# targets:
#   - the batch's time against cp -r of its output, the median of the ratios
#     of alternating runs (printed with their range): at most 1.0 with -j 1,
#     at most 0.6 with the default -j, at most 0.8 for 100,000 boards;
#   - its system calls a board, counted by strace -c -f in a separate run
#     with -j 1 that is not timed, at most those of cp -r;
#   - its peak memory grows with the number of boards only by their names:
#     at most half a kilobyte a board above a tenth of them (each board's
#     buffers are released when it is done, and at most a bounded number of
#     boards are in flight).
# For comparison it also times a shell loop that pipes the two names of each
# board into the dialogue, on a few hundred boards, and with FLOOR=1 the
# floor of a batch on this file system (bench/batch_floor: kalp's system calls
# for each board, its file unnamed and linked, with no conversion, on as
# many threads as kalp's workers) in the same alternating runs.
#
# Usage: bench/batch.sh [BUILD_DIR]   (default: build/bench, the bench preset)
# BOARDS (default 10000) sets the number of boards, RUNS (default 11) the
# number of runs of each, JOBS the -j of kalp (default: its own, the online CPUs).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$root/build/bench}")
boards=${BOARDS:-10000}
runs=${RUNS:-11}
jobs=${JOBS:+-j $JOBS}

work=$(mktemp -d "${TMPDIR:-/tmp}/kalp-batch.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [[ ! -f $build/CMakeCache.txt ]]; then
  if [[ $build != "$root/build/bench" ]]; then
    echo "batch.sh: $build is not a configured build directory" >&2
    exit 2
  fi
  (cd "$root" && cmake --preset bench >"$work/configure.log" 2>&1) || { cat "$work/configure.log" >&2; exit 1; }
fi
cmake --build "$build" --target kalp peak_rss batch_floor >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }

bin=$build/bin
cd "$work"

# The boards, made in one pass: the demo board repeated, cut into files of its size.
demo=$root/examples/demo.brd
size=$(stat -c %s "$demo")
cp "$demo" many
while (($(stat -c %s many) < size * boards)); do cat many many >twice && mv twice many; done
mkdir in
head -c $((size * boards)) many | split -b "$size" -a 6 -d --additional-suffix=.brd - in/board
rm many
mkdir tenth
ls in | awk -v n=$((boards / 10)) "NR <= n" | (cd in && xargs cp -t ../tenth)
count=$(ls in | wc -l)
[[ $count -eq $boards ]] || { echo "batch.sh: made $count boards, not $boards" >&2; exit 1; }

now_us() {
  local t=${EPOCHREALTIME//[!0-9]/}
  echo $((10#$t))
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

run_batch() {  # folder of boards, folder of TRAX files (missing beforehand)
  local status=0
  # shellcheck disable=SC2086
  "$bin/kalp" $jobs -r -o "$2" "$1" || status=$?
  if [[ $status -ne 0 ]]; then
    echo "batch.sh: kalp failed with status $status" >&2
    exit 1
  fi
}

run_batch in out  # warm the page cache and the program
trax_bytes=$(du -sb out | cut -f1)
cmp out/board000000.pcb "$root/examples/demo.pcb"

: >k && : >c && : >r && : >f
floor=${FLOOR:-0}
for ((i = 0; i < runs; i++)); do
  rm -rf out
  t0=$(now_us)
  run_batch in out
  t1=$(now_us)
  rm -rf copy
  t2=$(now_us)
  cp -r out copy
  t3=$(now_us)
  echo $((t1 - t0)) >>k
  echo $((t3 - t2)) >>c
  awk -v k=$((t1 - t0)) -v c=$((t3 - t2)) 'BEGIN {printf "%.4f\n", k / c}' >>r
  if [[ $floor == 1 ]]; then
    rm -rf floor
    t4=$(now_us)
    "$bin/batch_floor" unnamed in floor "${JOBS:-$(nproc)}"
    t5=$(now_us)
    awk -v f=$((t5 - t4)) -v c=$((t3 - t2)) 'BEGIN {printf "%.4f\n", f / c}' >>f
  fi
done
kalp_us=$(median <k)
cp_us=$(median <c)
ratio=$(median <r)
ratio_min=$(sort -n r | head -n 1)
ratio_max=$(sort -n r | tail -n 1)
load=$(cut -d ' ' -f 1-3 /proc/loadavg)

# System calls a board, in runs that are not timed: kalp with -j 1 (one
# worker), and cp -r of its output.
calls_kalp=-
calls_cp=-
if command -v strace >/dev/null; then
  calls() {  # the total of strace -c -f's table, divided by the boards
    awk -v n="$boards" '$NF == "total" {printf "%.1f", $4 / n}' "$1"
  }
  rm -rf out copy
  strace -c -f -o strace-kalp "$bin/kalp" -j 1 -r -o out in
  strace -c -f -o strace-cp cp -r out copy
  calls_kalp=$(calls strace-kalp)
  calls_cp=$(calls strace-cp)
fi

# Peak memory of a tenth of the boards and of all of them.
peak() {  # folder of boards
  local m
  : >m
  for ((i = 0; i < 5; i++)); do
    rm -rf peak-out
    # shellcheck disable=SC2086
    "$bin/peak_rss" "$bin/kalp" $jobs -r -o peak-out "$1" 2>&1 | tail -n 1 >>m
  done
  median <m
}
rss_tenth=$(peak tenth)
rss_all=$(peak in)

# The shell loop that a batch needed before: the dialogue, once a board.
loop_boards=300
loop_us=0
mkdir loop
t0=$(now_us)
for f in $(ls in | head -n $loop_boards); do
  printf '%s\n%s\n' "in/$f" "loop/${f%.brd}.pcb" | "$bin/kalp" >/dev/null
done
t1=$(now_us)
loop_us=$((t1 - t0))

ms() { awk -v u="$1" 'BEGIN {printf "%.0f", u / 1000}'; }
two() { awk -v r="$1" 'BEGIN {printf "%.2f", r}'; }
per_board_ms=$(awk -v u="$loop_us" -v n="$loop_boards" 'BEGIN {printf "%.2f", u / n / 1000}')
loop_total_s=$(awk -v u="$loop_us" -v n="$loop_boards" -v b="$boards" 'BEGIN {printf "%.1f", u / n * b / 1e6}')

echo "A batch of $boards demo boards in one call against cp -r of their TRAX files:"
echo "median of $runs alternating runs each ($(uname -m), $(nproc) CPUs, load average $load at the end, kalp ${jobs:-with its default -j})"
echo
echo "| boards | TRAX files | kalp -r -o out in | cp -r out copy | ratio to cp | peak memory, $((boards / 10)) boards | peak memory, $boards boards |"
echo "|---:|---:|---:|---:|---:|---:|---:|"
printf '| %s | %s bytes | %s ms | %s ms | %s | %s kB | %s kB |\n' "$boards" "$trax_bytes" "$(ms "$kalp_us")" \
  "$(ms "$cp_us")" "$(two "$ratio")" "$rss_tenth" "$rss_all"
echo
echo "a shell loop through the dialogue: $per_board_ms ms a board ($loop_boards boards), about $loop_total_s s for $boards"
verdict() { awk "BEGIN {exit !($1)}" && echo met || echo MISSED; }
if [[ ${JOBS:-} == 1 ]]; then
  target=1.0
elif ((boards >= 100000)); then
  target=0.8
else
  target=0.6
fi
echo "time of the batch / cp -r of its output: $(two "$ratio"), range $(two "$ratio_min")-$(two "$ratio_max") (target at most $target: $(verdict "$ratio <= $target"))"
if [[ $floor == 1 ]]; then
  echo "the floor (batch_floor unnamed, ${JOBS:-$(nproc)} threads) / cp -r: $(two "$(median <f)"), range $(two "$(sort -n f | head -n 1)")-$(two "$(sort -n f | tail -n 1)")"
fi
if [[ $calls_kalp != - ]]; then
  echo "system calls a board (strace -c -f, -j 1, not timed): kalp $calls_kalp, cp -r $calls_cp ($(cp --version | head -n 1)) (target at most cp's: $(verdict "$calls_kalp <= $calls_cp"))"
else
  echo "system calls a board: not counted (no strace)"
fi
grown=$((rss_all - rss_tenth))
further=$((boards - boards / 10))
per_board=$(awk -v g="$grown" -v n="$further" 'BEGIN {printf "%.0f", g * 1024 / n}')
echo "peak memory of $boards boards above $((boards / 10)): $grown kB, $per_board bytes a further board (target at most 512: $(verdict "$per_board <= 512"))"
