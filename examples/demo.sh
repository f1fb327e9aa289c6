#!/bin/sh
# The demo: converts the sample letter (Kamenický) with the csplain table and,
# where csplain is installed, typesets it.
#
#   sh examples/demo.sh BUILD_DIR        (make demo runs it with build)
set -e
build=${1:-build}
examples=$(cd "$(dirname "$0")" && pwd)
demo=$build/demo
table=$build/tables/kamenicky-csplain.tab

for file in "$build/morvalik" "$table"; do
  if [ ! -f "$file" ]; then
    echo "$file is missing: build first (make)" >&2
    exit 1
  fi
done
mkdir -p "$demo"
# All three names are given, so morvalik asks for nothing.
"$build/morvalik" "$(dirname "$0")/letter-kamenicky.602" "$demo/letter.tex" "$table" </dev/null
echo "TeX file: $demo/letter.tex"

# The batch tool: every sample in this folder, each with the table of its code
# page, into $demo/examples/, typeset too where pdflatex is installed.
pdf=
if command -v pdflatex >/dev/null 2>&1; then pdf=--pdf; fi
"$build/morvalik-batch" $pdf --output="$demo" "$(dirname "$0")" </dev/null
echo "Batch outputs: $demo/examples/"

if ! command -v pdfcsplain >/dev/null 2>&1; then
  echo "pdfcsplain is not installed; with it, typeset the letter by"
  printf '  cd %s && TEXINPUTS=%s: pdfcsplain -jobname=letter wrap-csplain\n' "$demo" "$examples"
  exit 0
fi
if ! (cd "$demo" && TEXINPUTS="$examples:" pdfcsplain -halt-on-error -interaction=nonstopmode \
        -jobname=letter wrap-csplain </dev/null >/dev/null); then
  echo "pdfcsplain failed; see $demo/letter.log" >&2
  exit 1
fi
echo "PDF: $demo/letter.pdf"
