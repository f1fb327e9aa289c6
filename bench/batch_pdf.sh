#!/usr/bin/env bash
# --pdf on an archive of realistic documents (letters and reports of 1-64
# KiB), for every flavour and engine installed, at 1 and at 4 jobs: TeX run
# for each document (MORVALIK_TEX_SERVER=0), TeX loaded once (the default),
# and the floor, the children alone (bench/texfork_drive.py: the servers
# started and waiting, the documents converted, each child only typesets
# and writes its PDF); beside them LibreOffice converting the same documents
# in one call, where it is installed. The rounds alternate the ways; the
# figures are medians. Then the re-run with nothing to do, and the
# converter's guard on a realistic document: instructions per byte
# (callgrind) and the wall time against dd bs=128.
# Before them, the servers' speed-ups, each alone and both together (the
# default), against none, at 1, 4 and all jobs (nproc), wall and CPU time:
# the font map read once before the fork (MORVALIK_TEX_MAP_ONCE=0 switches
# it off) and the servers cloned from the first (MORVALIK_TEX_CLONE=0); and
# the memory of the run at all jobs, the peaks of the sum of the servers'
# Pss and of the whole run's (bench/run_memory.py), for each way.
# Needs cmake, g++, python3, hyperfine, GNU time, valgrind and the TeX
# engines (pdflatex, lualatex, pdfcsplain, pdftex); LibreOffice if at hand.
#
#   bash bench/batch_pdf.sh [WORK_FOLDER]
#   PDF_DOCUMENTS (300), ROUNDS (3), PAIRS (5), ENGINES (default
#   "latex:pdflatex latex:lualatex csplain:pdfcsplain plain:pdfcsplain plain:pdftex"),
#   SPEEDUPS_ONLY=1: the speed-ups and the memory alone
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
cmake -S "$here" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/build" --target morvalik morvalik-batch tables tex texfork -j 4 >/dev/null
build=$work/build
batch=$build/morvalik-batch
morvalik=$build/morvalik
pdf_documents=${PDF_DOCUMENTS:-300}
rounds=${ROUNDS:-3}
engines=${ENGINES:-latex:pdflatex latex:lualatex csplain:pdfcsplain plain:pdfcsplain plain:pdftex}
real=$work/realistic
rm -rf "$real" "$work/converted-"* "$work/pdf-out" "$work/failed-runs"
python3 "$here/bench/make_archive.py" --realistic "$real" "$pdf_documents"
export XDG_CACHE_HOME=$work/cache
: >"$work/times"
# The wall time of the command; a run that fails is kept in failed-runs.
seconds() {
  if ! /usr/bin/time -f %e -o "$work/one-time" "$@" >/dev/null 2>"$work/errors"; then
    { echo "== $*"; cat "$work/errors"; } >>"$work/failed-runs"
  fi
  tail -n 1 "$work/one-time"
}
# The floor's input: each document converted, in a folder of its own, beside
# its source.
converted() {
  local flavour=$1 number=0 file relative tree=$work/converted-$1/tree
  [ -d "$work/converted-$flavour" ] && return
  "$batch" -q --flavour="$flavour" --output="$tree" "$real"
  while read -r file; do
    number=$((number + 1))
    mkdir -p "$work/converted-$flavour/$number"
    mv "$file" "$work/converted-$flavour/$number/document.tex"
    relative=${file#"$tree"/}
    cp "$(dirname "$real")/${relative%.tex}.602" "$work/converted-$flavour/$number/source.602"
  done < <(find "$tree" -name '*.tex' | sort)
}
# The children alone; with PDF_ARCHIVE=1 each also makes its PDF one for an
# archive, as the batch does (bench/texfork_drive.py).
floor_of() {
  python3 "$here/bench/texfork_drive.py" "$build/texfork/texfork.so" "$2" "$1" "$build/tex" "$3" \
    "$work/converted-$1"/[0-9]* | python3 -c 'import json, sys; print(json.load(sys.stdin)["floor"])'
}
# The speed-ups: each way is its settings; "none" is every one off.
declare -A way_settings=(
  [none]="MORVALIK_TEX_MAP_ONCE=0 MORVALIK_TEX_CLONE=0"
  [map]="MORVALIK_TEX_MAP_ONCE=1 MORVALIK_TEX_CLONE=0"
  [clone]="MORVALIK_TEX_MAP_ONCE=0 MORVALIK_TEX_CLONE=1"
  [default]=""
)
ways="none map clone default"
all_jobs=$(nproc)
: >"$work/ways"
: >"$work/memory"
# Wall and CPU seconds (user and system, the children's included) of the
# command.
wall_cpu() {
  if ! /usr/bin/time -f '%e %U %S' -o "$work/one-time" "$@" >/dev/null 2>"$work/errors"; then
    { echo "== $*"; cat "$work/errors"; } >>"$work/failed-runs"
  fi
  tail -n 1 "$work/one-time" | awk '{ print $1, $2 + $3 }'
}
# Once untimed for each engine: the cached format is made.
for pair in $engines; do
  command -v "${pair##*:}" >/dev/null 2>&1 || continue
  "$batch" -q --force --pdf --flavour="${pair%%:*}" --engine="${pair##*:}" \
    --output="$work/pdf-out" "$real" >/dev/null 2>&1 || true
done
for round in $(seq "$rounds"); do
  for pair in $engines; do
    flavour=${pair%%:*} engine=${pair##*:}
    command -v "$engine" >/dev/null 2>&1 || continue
    for j in 1 4 "$all_jobs"; do
      options=(-q -j "$j" --force --pdf --flavour="$flavour" --engine="$engine"
        --output="$work/pdf-out" "$real")
      # The ways in another order each round.
      for way in $(printf '%s\n' $ways | shuf); do
        # shellcheck disable=SC2086
        echo "$flavour $engine $j $(wall_cpu env ${way_settings[$way]} "$batch" "${options[@]}") $way" \
          >>"$work/ways"
      done
    done
  done
done
for pair in $engines; do
  flavour=${pair%%:*} engine=${pair##*:}
  command -v "$engine" >/dev/null 2>&1 || continue
  for way in $ways; do
    # shellcheck disable=SC2086
    echo "$flavour $engine $all_jobs $(env ${way_settings[$way]} python3 "$here/bench/run_memory.py" \
      "$batch" -q -j "$all_jobs" --force --pdf --flavour="$flavour" --engine="$engine" \
      --output="$work/pdf-out" "$real") $way" >>"$work/memory"
  done
done
python3 "$here/bench/pdf_ways.py" "$work/ways" "$work/memory" "$pdf_documents" "$rounds"
[ "${SPEEDUPS_ONLY:-0}" = 1 ] && exit 0

mapfile -t real_files < <(find "$real" -name '*.602' | sort)
for round in $(seq "$rounds"); do
  if command -v soffice >/dev/null 2>&1; then
    rm -rf "$work/lo-out"
    t=$(seconds soffice -env:UserInstallation="file://$work/libreoffice-profile" --headless \
      --convert-to pdf --outdir "$work/lo-out" "${real_files[@]}")
    echo "libreoffice - 1 $t lo $(find "$work/lo-out" -name '*.pdf' | wc -l)" >>"$work/times"
  fi
  for pair in $engines; do
    flavour=${pair%%:*} engine=${pair##*:}
    command -v "$engine" >/dev/null 2>&1 || continue
    converted "$flavour"
    for j in 1 4; do
      options=(-q -j "$j" --force --pdf --flavour="$flavour" --engine="$engine"
        --output="$work/pdf-out" "$real")
      echo "$flavour $engine $j $(seconds env MORVALIK_TEX_SERVER=0 "$batch" "${options[@]}") each" \
        >>"$work/times"
      echo "$flavour $engine $j $(seconds "$batch" "${options[@]}") once" >>"$work/times"
      echo "$flavour $engine $j $(floor_of "$flavour" "$engine" "$j") floor" >>"$work/times"
      echo "$flavour $engine $j $(PDF_ARCHIVE=1 floor_of "$flavour" "$engine" "$j") archive" \
        >>"$work/times"
    done
  done
done
# The re-run with nothing to do: no server is started.
"$batch" -q --pdf --output="$work/pdf-out" "$real" >/dev/null 2>&1 || true
hyperfine -N --style none --warmup 1 --runs 10 --export-json "$work/rerun.json" \
  "$batch -q -j 1 --pdf --output=$work/pdf-out $real" >/dev/null 2>&1
python3 "$here/bench/pdf_figures.py" "$work/times" "$pdf_documents" "$rounds" "$work/rerun.json"
if [ -s "$work/failed-runs" ]; then
  echo "  timed runs that failed: $(grep -c '^== ' "$work/failed-runs"), in $work/failed-runs"
fi

# The converter's guard, on a realistic document.
python3 "$here/bench/make_archive.py" --document "$work/realistic.602" $((2 << 20))
python3 "$here/bench/make_input.py" "$work/unused.602" 1024 "$work/one-byte.tab"
: >"$work/empty.602"
. "$here/bench/converter_measures.sh"
document=$work/realistic.602
echo "the converter on a realistic document (2 MiB of letters and reports)"
echo "  instructions per byte, one-byte table:  $(per_byte "$document" "$work/empty.602" \
  "$work/one-byte.tab") (goal: at most 11)"
echo "  instructions per byte, latex table:     $(per_byte "$document" "$work/empty.602" \
  "$build/tables/kamenicky-latex.tab") (goal: at most 13)"
for _ in $(seq 32); do cat "$work/realistic.602"; done >"$work/realistic-64m.602"
read -r median _ < <(dd_ratios "$work/realistic-64m.602" "$work/one-byte.tab" "${PAIRS:-5}")
ratio=$(printf '%.3f' "$median")
echo "  wall time / dd bs=128, 64 MiB, median of ${PAIRS:-5} alternating pairs: $ratio (goal: at most 1.2)"
rm -f "$work/out.tex" "$work/out.dd" "$work/realistic-64m.602"
