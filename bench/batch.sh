#!/usr/bin/env bash
# Times morvalik-batch on a generated archive of small documents (three code
# pages, two thirds in nested folders) side by side with a serial shell loop
# and with xargs -P at the same parallelism, without and with --pdf, and
# measures the peak memory of the batch process itself for 100 and for all
# the documents. The loops are given each document's table (and TeX command)
# ready-made; the batch tool finds them itself.
# Then bench/batch_pdf.sh: --pdf per flavour and engine beside LibreOffice,
# and the converter's guard.
# Needs cmake, g++, python3, hyperfine, GNU xargs and what batch_pdf.sh needs.
#
#   bash bench/batch.sh [WORK_FOLDER]
#   JOBS (default: the processors), DOCUMENTS (1000), RUNS (5), PDF_RUNS (3),
#   and those of bench/batch_pdf.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
jobs=${JOBS:-$(nproc)}
documents=${DOCUMENTS:-1000}
runs=${RUNS:-5}
pdf_runs=${PDF_RUNS:-3}

cmake -S "$here" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/build" --target morvalik morvalik-batch tables tex texfork -j "$jobs" >/dev/null
build=$work/build
batch=$build/morvalik-batch
morvalik=$build/morvalik

rm -rf "$work/archive" "$work/small"
python3 "$here/bench/make_archive.py" "$work/archive" "$documents"
python3 "$here/bench/make_archive.py" "$work/small" 100

# For xargs: document, TeX file and table of each document, NUL-separated.
while IFS=$'\t' read -r document converted codePage; do
  printf '%s\0%s\0%s\0' "$document" "$converted" "$build/tables/$codePage-latex.tab"
done <"$work/archive.list" >"$work/archive.triples"

# The loops, as a user would write them, over the same list.
export MORVALIK=$morvalik TABLES=$build/tables WRAPPERS=$build/tex
cat >"$work/typeset-one.sh" <<'EOF'
cd "$(dirname "$2")" || exit 1
name=$(basename "$2" .tex)
"$MORVALIK" "$1" "$name.tex" "$3" </dev/null >/dev/null &&
  TEXINPUTS="$WRAPPERS:" pdflatex -halt-on-error -interaction=nonstopmode -jobname="$name" \
    "\\def\\convertedfile{$name.tex}\\input{wrap-latex}" </dev/null >/dev/null
EOF
cat >"$work/loop.sh" <<'EOF'
while IFS=$'\t' read -r document converted codePage; do
  "$MORVALIK" "$document" "$converted" "$TABLES/$codePage-latex.tab" </dev/null >/dev/null
done <"$1"
EOF
cat >"$work/loop-pdf.sh" <<'EOF'
while IFS=$'\t' read -r document converted codePage; do
  sh "$(dirname "$0")/typeset-one.sh" "$document" "$converted" "$TABLES/$codePage-latex.tab"
done <"$1"
EOF

ratios() {
  python3 - "$1" "$jobs" "$2" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
jobs, pdf = int(sys.argv[2]), sys.argv[3] == "pdf"
batch, xargs, serial = (r["median"] for r in results)
print(f"  median wall: morvalik-batch {batch:.3f} s, xargs -P {xargs:.3f} s, serial loop {serial:.3f} s")
print(f"  morvalik-batch / xargs -P: {batch / xargs:.2f} (goal: at most 1.10)")
goal = f" (goal: at least {0.8 * jobs:.1f})" if pdf else ""
print(f"  serial loop / morvalik-batch: {serial / batch:.2f}{goal}")
EOF
}

echo "$documents documents, $jobs at once"
echo "TeX only, $runs runs each:"
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/tex.json" \
  -n morvalik-batch "$batch -q -j $jobs --force $work/archive" \
  -n "xargs -P" "xargs -0 -n 3 -P $jobs $morvalik <$work/archive.triples >/dev/null" \
  -n "serial loop" "bash $work/loop.sh $work/archive.list" >"$work/tex.txt"
ratios "$work/tex.json" tex

if command -v pdflatex >/dev/null 2>&1; then
  echo "TeX and PDF (latex), $pdf_runs runs each:"
  hyperfine --style basic --warmup 1 --runs "$pdf_runs" --export-json "$work/pdf.json" \
    -n "morvalik-batch --pdf" "$batch -q -j $jobs --force --pdf $work/archive" \
    -n "xargs -P" "xargs -0 -n 3 -P $jobs sh $work/typeset-one.sh <$work/archive.triples" \
    -n "serial loop" "bash $work/loop-pdf.sh $work/archive.list" >"$work/pdf.txt"
  ratios "$work/pdf.json" pdf
else
  echo "pdflatex is not installed: no --pdf figures"
fi

# The high-water mark of the batch process's own resident memory, read from
# /proc while it runs (GNU time would report its largest child instead).
peak() {
  "$batch" "$@" &
  local pid=$! high=0 value
  while value=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null) && [ -n "$value" ]; do
    high=$value
    sleep 0.002
  done
  wait "$pid"
  echo "$high"
}
echo "peak memory of the batch process (resident high-water mark):"
echo "    100 documents: $(peak -q -j "$jobs" --force "$work/small") KiB"
echo "  $documents documents: $(peak -q -j "$jobs" --force "$work/archive") KiB"
if command -v pdflatex >/dev/null 2>&1; then
  echo "  $documents documents with --pdf: $(peak -q -j "$jobs" --force --pdf "$work/archive") KiB"
fi
echo "hyperfine's own reports: $work/tex.txt, $work/pdf.txt"

# The system calls of a re-run with nothing to do, per document: a document
# whose record names it as it is now is skipped without being opened.
if command -v strace >/dev/null 2>&1; then
  "$batch" -q -j "$jobs" "$work/archive" >/dev/null
  strace -f -c -o "$work/rerun.strace" "$batch" -q -j "$jobs" "$work/archive" >/dev/null
  echo "system calls of a re-run with nothing to do, per document:"
  awk -v documents="$documents" '$NF ~ /^(openat|close|read|newfstatat)$/ {
    printf "  %-10s %.2f\n", $NF, $4 / documents }' "$work/rerun.strace"
fi

# The --pdf figures on realistic documents and the converter's guard.
bash "$here/bench/batch_pdf.sh" "$work"
