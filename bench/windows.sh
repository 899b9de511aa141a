#!/usr/bin/env bash
# Times, in the same run, the Windows build under wine against the Linux
# build:
#  - the in-memory conversion of the largest board (native_convert: the
#    median and the fastest of RUNS runs, memory reused);
#  - the whole program on the largest board, kalp.exe under wine against
#    kalp (kalp -f BOARD TRAX, the median and the fastest of RUNS alternating
#    runs, each a new process), and kalp.exe --version under wine, which is
#    wine's start-up and the program's with no board.
# Informational: the figures are the compilers' and C runtimes' (mingw-w64's
# msvcrt heap under wine against glibc's) and wine's, not Windows' own. The
# wine server of the prefix runs through all runs (started before the first),
# as it does for a user who runs one program after another.
#
# Usage: bench/windows.sh   (the bench and windows presets' builds; RUNS: 41 by default)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${RUNS:-41}
linux=$root/build/bench
windows=$root/build/windows
work=$(mktemp -d "${TMPDIR:-/tmp}/kalp-windows-bench.XXXXXX")
log=$work/build.log
trap 'rm -rf "$work"' EXIT

# Builds only the programs; a build's output is shown when it fails.
for preset in bench windows; do
  if [[ ! -f $root/build/$preset/CMakeCache.txt ]]; then
    (cd "$root" && cmake --preset $preset >"$log" 2>&1) || { cat "$log" >&2; exit 1; }
  fi
done
cmake --build "$linux" --target native_convert kalp write_max_board >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
cmake --build "$windows" --target native_convert kalp >"$log" 2>&1 || { cat "$log" >&2; exit 1; }

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[[ -x $wine ]] || wine=$(command -v wine64)
[[ -x $wineserver ]] || wineserver=$(command -v wineserver)
export WINEPREFIX=$windows/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
trap '"$wineserver" -k 2>/dev/null || true; "$wineserver" -w 2>/dev/null || true; rm -rf "$work"' EXIT
# The prefix's server stays up between the runs (one that is running already
# is stopped first) and is stopped at the end; wine's own programs that start
# with it get no terminal.
mkdir -p "$WINEPREFIX"
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine" wineboot -i </dev/null >"$log" 2>&1 || { cat "$log" >&2; exit 1; }

echo "The largest board in memory, $runs runs each:"
echo "  Linux (g++, glibc):             $("$linux/bin/native_convert" "$runs")"
echo "  Windows under wine (mingw-w64): $("$wine" "$windows/bin/native_convert.exe" "$runs" | tr -d '\r')"

# Microseconds since the epoch, without starting a process.
now_us() {
  local t=${EPOCHREALTIME//[!0-9]/}
  echo $((10#$t))
}
# "median ms, fastest ms" of the microsecond figures on standard input.
summary() {
  sort -n | awk '{v[NR] = $1} END {printf "median %.1f ms, fastest %.1f ms", v[int((NR + 1) / 2)] / 1000, v[1] / 1000}'
}
# Runs the command once (its status must be 0) and prints how long it took in microseconds.
timed() {
  local start end
  start=$(now_us)
  "$@" >/dev/null || { echo "windows.sh: $* failed" >&2; "$@" >&2 || true; exit 1; }
  end=$(now_us)
  echo $((end - start))
}

cd "$work"
"$linux/bin/write_max_board" largest.brd 1
cp "$windows/bin/kalp.exe" kalp.exe
# One run of each before the timing: the board and the programs in the page cache.
"$linux/bin/kalp" -f largest.brd linux.pcb
"$wine" kalp.exe -f largest.brd windows.pcb
cmp linux.pcb windows.pcb || { echo "windows.sh: kalp.exe and kalp wrote different files" >&2; exit 1; }
for ((i = 0; i < runs; ++i)); do
  timed "$linux/bin/kalp" -f largest.brd linux.pcb >>linux.times
  timed "$wine" kalp.exe -f largest.brd windows.pcb >>windows.times
  timed "$wine" kalp.exe --version >>startup.times
done
echo "The whole program on the largest board (kalp -f largest.brd out.pcb), $runs runs each:"
echo "  Linux kalp:                     $(summary <linux.times)"
echo "  kalp.exe under wine:            $(summary <windows.times)"
echo "  kalp.exe --version under wine:  $(summary <startup.times)"
