#!/usr/bin/env bash
# Times morvalik against dd with the same system-call pattern (blocks of 128
# bytes in, blocks of 128 bytes out) and no work, and reports peak memory for
# a small, a large and a huge document (1 GiB, written and removed again:
# 2 GiB of free disk). Needs cmake, g++, python3, awk and GNU time (package
# time).
#
#   bash bench/run.sh [WORK_FOLDER]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d)}
mkdir -p "$work"
runs=5

cmake -S "$here" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/build" --target morvalik -j >/dev/null
morvalik=$work/build/morvalik

python3 "$here/bench/make_input.py" "$work/small.602" $((1 << 20)) "$work/table.tab"
python3 "$here/bench/make_input.py" "$work/large.602" $((64 << 20)) "$work/table.tab"

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Wall time of one run, in seconds.
time_morvalik() {
  local start end
  start=$(now)
  "$morvalik" "$1" "$work/out.tex" "$work/table.tab" >/dev/null
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
time_dd() {
  local start end
  start=$(now)
  dd if="$1" of="$work/out.dd" bs=128 status=none
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

: >"$work/morvalik.times"
: >"$work/dd.times"
for _ in $(seq "$runs"); do
  time_morvalik "$work/large.602" >>"$work/morvalik.times"
  time_dd "$work/large.602" >>"$work/dd.times"
done
m=$(median <"$work/morvalik.times")
d=$(median <"$work/dd.times")
printf 'document 64 MiB, %d runs each, alternating\n' "$runs"
printf '  morvalik median wall  %.3f s\n' "$m"
printf '  dd bs=128 median wall %.3f s\n' "$d"
printf '  ratio morvalik/dd     %.2f (goal: at most 1.30)\n' "$(awk -v a="$m" -v b="$d" 'BEGIN { print a / b }')"

peak() { /usr/bin/time -f '%M' "$morvalik" "$1" "$work/out.tex" "$work/table.tab" 2>&1 >/dev/null | tail -n 1; }
printf 'peak memory (maximum resident set)\n'
printf '  morvalik,  1 MiB document: %s KiB\n' "$(peak "$work/small.602")"
printf '  morvalik, 64 MiB document: %s KiB\n' "$(peak "$work/large.602")"
python3 "$here/bench/make_input.py" "$work/huge.602" $((1 << 30)) "$work/table.tab"
printf '  morvalik,  1 GiB document: %s KiB\n' "$(peak "$work/huge.602")"
rm -f "$work/huge.602" "$work/out.tex"
