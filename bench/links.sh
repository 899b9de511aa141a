#!/usr/bin/env bash
# Times the whole kalp program linked in each of its ways, on the largest
# board, in alternating runs, and checks that every one writes the same bytes:
#   static          fully static (KALP_LINK=static): the normal build, and the
#                   kalp that kalp.lzh carries
#   static-runtime  the C++ runtime and libgcc built in, the C library shared
#                   (KALP_LINK=static-runtime)
#   shared          everything shared (KALP_LINK=shared), as in the sanitizer
#                   and fuzz builds
#   deb             the Debian package's kalp: static-runtime with Debian's
#                   hardening flags (the deb preset)
# The first three are Release builds of the bench preset. Prints each one's
# median time and the median of the ratios of neighbouring runs.
#
# Usage: bench/links.sh   (RUNS, default 31, sets the runs of each)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${RUNS:-31}
links=(static static-runtime shared deb)

work=$(mktemp -d "${TMPDIR:-/tmp}/kalp-links.XXXXXX")
trap 'rm -rf "$work"' EXIT

build_kalp() {  # link; the build's output is shown when it fails
  local link=$1 dir=$root/build/links/$1
  if [[ ! -f $dir/CMakeCache.txt ]]; then
    if [[ $link == deb ]]; then
      (cd "$root" && cmake --preset deb -B "$dir" >"$work/configure.log" 2>&1)
    else
      (cd "$root" && cmake --preset bench -B "$dir" -D KALP_LINK="$link" >"$work/configure.log" 2>&1)
    fi || { cat "$work/configure.log" >&2; exit 1; }
  fi
  local targets=(kalp)
  [[ $link == static ]] && targets+=(write_max_board)
  cmake --build "$dir" --target "${targets[@]}" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
}

for link in "${links[@]}"; do build_kalp "$link"; done

cd "$work"
"$root/build/links/static/bin/write_max_board" full.brd 1
printf '%s\n%s\n' full.brd full.pcb >answers

now_us() {
  local t=${EPOCHREALTIME//[!0-9]/}
  echo $((10#$t))
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

run_kalp() {  # link; prints the microseconds of one run
  rm -f full.pcb
  local t0 t1 status=0
  t0=$(now_us)
  "$root/build/links/$1/bin/kalp" <answers >/dev/null || status=$?
  t1=$(now_us)
  if [[ $status -ne 0 ]]; then
    echo "links.sh: the $1 kalp failed with status $status" >&2
    exit 1
  fi
  echo $((t1 - t0))
}

# Warm the page cache and each program; every link must write the same file.
for link in "${links[@]}"; do
  run_kalp "$link" >/dev/null
  cp full.pcb "$link.pcb"
  if ! cmp -s static.pcb "$link.pcb"; then
    echo "links.sh: the $link kalp writes other bytes than the static one" >&2
    exit 1
  fi
done

declare -A t
for link in "${links[@]}"; do : >"t.$link"; done
: >r.static && : >r.runtime && : >r.deb
for ((i = 0; i < runs; i++)); do
  # Each round starts with another link, so that none always runs first.
  for ((j = 0; j < ${#links[@]}; j++)); do
    link=${links[$(((i + j) % ${#links[@]}))]}
    t[$link]=$(run_kalp "$link")
    echo "${t[$link]}" >>"t.$link"
  done
  awk -v a="${t[static]}" -v b="${t[static-runtime]}" 'BEGIN {printf "%.4f\n", a / b}' >>r.static
  awk -v a="${t[static-runtime]}" -v b="${t[shared]}" 'BEGIN {printf "%.4f\n", a / b}' >>r.runtime
  awk -v a="${t[deb]}" -v b="${t[static-runtime]}" 'BEGIN {printf "%.4f\n", a / b}' >>r.deb
done

ms() { awk -v u="$1" 'BEGIN {printf "%.2f", u / 1000}'; }
two() { awk -v r="$1" 'BEGIN {printf "%.2f", r}'; }

echo "kalp on the largest board ($(stat -c %s full.brd) bytes in, $(stat -c %s full.pcb) bytes out), by its link:"
echo "median of $runs alternating runs each ($(uname -m), $(nproc) CPUs); all four wrote the same bytes"
echo
echo "| link | kalp | size |"
echo "|---|---:|---:|"
for link in "${links[@]}"; do
  printf '| %s | %s ms | %s bytes |\n' "$link" "$(ms "$(median <"t.$link")")" \
    "$(stat -c %s "$root/build/links/$link/bin/kalp")"
done
echo
echo "static / static-runtime: $(two "$(median <r.static)")"
echo "static-runtime / shared: $(two "$(median <r.runtime)")"
echo "deb / static-runtime: $(two "$(median <r.deb)")"
