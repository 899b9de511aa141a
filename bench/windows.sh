#!/usr/bin/env bash
# Times the in-memory conversion of the largest board (native_convert: the
# median and the fastest of RUNS runs, memory reused) in the Windows build
# under wine against the Linux build, in the same run. Informational: the
# figures are the compilers' and C runtimes' (mingw-w64's msvcrt heap under
# wine against glibc's), with wine's start-up outside the timed runs.
#
# Usage: bench/windows.sh   (the bench and windows presets' builds; RUNS: 41 by default)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${RUNS:-41}
linux=$root/build/bench
windows=$root/build/windows
log=$(mktemp "${TMPDIR:-/tmp}/kalp-windows-bench.XXXXXX")
trap 'rm -f "$log"' EXIT

# Builds only the two programs; a build's output is shown when it fails.
for preset in bench windows; do
  if [[ ! -f $root/build/$preset/CMakeCache.txt ]]; then
    (cd "$root" && cmake --preset $preset >"$log" 2>&1) || { cat "$log" >&2; exit 1; }
  fi
  cmake --build "$root/build/$preset" --target native_convert >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
done

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[[ -x $wine ]] || wine=$(command -v wine64)
[[ -x $wineserver ]] || wineserver=$(command -v wineserver)
export WINEPREFIX=$windows/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
[[ -d $WINEPREFIX ]] || "$wine" wineboot -i
trap '"$wineserver" -k 2>/dev/null || true; "$wineserver" -w 2>/dev/null || true; rm -f "$log"' EXIT

echo "The largest board in memory, $runs runs each:"
echo "  Linux (g++, glibc):             $("$linux/bin/native_convert" "$runs")"
echo "  Windows under wine (mingw-w64): $("$wine" "$windows/bin/native_convert.exe" "$runs" | tr -d '\r')"
