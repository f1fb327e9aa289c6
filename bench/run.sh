#!/usr/bin/env bash
# The conversion's benchmark. Builds morvalik (Release) and prints each figure
# beside its goal:
# - machine instructions per document byte, counted by callgrind (stable
#   across machines), for a table of one-byte entries and for the prepared
#   latex table, on a generated 2 MiB Czech document; the count of a run on an
#   empty document (start-up, the table) is taken off first;
# - the wall-time ratio against dd bs=128, which makes the same reads and
#   writes of 128 bytes and no work, on 64 MiB: hyperfine times the two in
#   alternating pairs, and the median ratio of the pairs is the figure;
# - peak memory (maximum resident set) for documents of 1 MiB, 64 MiB and
#   1 GiB, which must be the same: nothing grows with the document.
# Needs cmake, g++, python3, valgrind, hyperfine and GNU time (package time),
# and about 2.2 GiB of disk in the work folder for the 1 GiB document and its
# output (set LARGE=0 to leave them out). PAIRS sets the number of pairs, and
# MORVALIK another build of the program to measure, such as an older one.
#
#   bash bench/run.sh [WORK_FOLDER]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d)}
pairs=${PAIRS:-11}
large=${LARGE:-1}
mkdir -p "$work"

cmake -S "$here" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/build" --target morvalik tables -j4 >/dev/null
morvalik=${MORVALIK:-$work/build/morvalik}
latex_table=$work/build/tables/kamenicky-latex.tab
printf 'morvalik: %s\n' "$morvalik"

make_document() { python3 "$here/bench/make_input.py" "$work/$1" "$2" "$work/one-byte.tab"; }
make_document doc-2m.602 $((2 << 20))
make_document doc-1m.602 $((1 << 20))
make_document doc-64m.602 $((64 << 20))
: >"$work/empty.602"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

. "$here/bench/converter_measures.sh"
document=$work/doc-2m.602
printf 'instructions per document byte (callgrind, 2 MiB document)\n'
printf '  table of one-byte entries:  %s  (goal: at most 10)\n' \
  "$(per_byte "$document" "$work/empty.602" "$work/one-byte.tab")"
printf '  prepared latex table:       %s  (goal: at most 14)\n' \
  "$(per_byte "$document" "$work/empty.602" "$latex_table")"

read -r median low high < <(dd_ratios "$work/doc-64m.602" "$work/one-byte.tab" "$pairs")
printf 'wall time, morvalik / dd bs=128, 64 MiB document, %d alternating pairs (hyperfine)\n' "$pairs"
printf '  median %.3f, range %.3f to %.3f  (goal: at most 1.08)\n' "$median" "$low" "$high"

# Three runs each: the resident set of one run varies by a few pages.
peak() {
  for _ in 1 2 3; do
    /usr/bin/time -f '%M' "$morvalik" "$1" "$work/out.tex" "$work/one-byte.tab" 2>&1 >/dev/null |
      tail -n 1
  done | sort -n | tr '\n' ' '
}
printf 'peak memory, maximum resident set of three runs  (goal: the same for every size)\n'
printf '  1 MiB document:  %s KiB\n' "$(peak "$work/doc-1m.602")"
printf '  64 MiB document: %s KiB\n' "$(peak "$work/doc-64m.602")"
if ((large)); then
  make_document doc-1g.602 $((1 << 30))
  printf '  1 GiB document:  %s KiB\n' "$(peak "$work/doc-1g.602")"
  rm -f "$work/doc-1g.602"
fi
rm -f "$work/out.tex" "$work/out.dd"
