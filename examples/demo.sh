#!/bin/sh
# The demo: converts the sample letter (Kamenický) with the csplain table and,
# where csplain is installed, typesets it; converts it with the html table into
# a page and, where Chromium is installed, takes a picture of the page; and
# converts every sample with the batch tool.
#
#   sh examples/demo.sh BUILD_DIR        (make demo runs it with build)
set -e
build=${1:-build}
source=$(cd "$(dirname "$0")/.." && pwd)
demo=$build/demo
letter=$source/examples/letter-kamenicky.602

for file in "$build/morvalik" "$build/tables/kamenicky-csplain.tab" \
            "$build/tables/kamenicky-html.tab" "$build/tex/morvalik.tex"; do
  if [ ! -f "$file" ]; then
    echo "$file is missing: build first (make)" >&2
    exit 1
  fi
done
mkdir -p "$demo"
tex=$(cd "$build/tex" && pwd)
# All three names are given, so morvalik asks for nothing.
"$build/morvalik" "$letter" "$demo/letter.tex" "$build/tables/kamenicky-csplain.tab" </dev/null
"$build/morvalik" "$letter" "$demo/letter.html" "$build/tables/kamenicky-html.tab" </dev/null
echo "TeX file: $demo/letter.tex"

# The batch tool: every sample in this folder, each with the table of its code
# page, into $demo/examples/, typeset too where pdflatex is installed.
pdf=
if command -v pdflatex >/dev/null 2>&1; then pdf=--pdf; fi
"$build/morvalik-batch" $pdf --output="$demo" "$source/examples" </dev/null
echo "Batch outputs: $demo/examples/"

# The page: the wrapper, then the fragment.
cat "$source/html/page.html" "$demo/letter.html" > "$demo/letter-page.html"
echo "HTML page: $demo/letter-page.html"

if command -v pdfcsplain >/dev/null 2>&1; then
  if ! (cd "$demo" && TEXINPUTS="$tex:" pdfcsplain -halt-on-error -interaction=nonstopmode \
          -jobname=letter wrap-csplain </dev/null >/dev/null); then
    echo "pdfcsplain failed; see $demo/letter.log" >&2
    exit 1
  fi
  echo "PDF: $demo/letter.pdf"
else
  echo "pdfcsplain is not installed; with it, typeset the letter by"
  printf '  cd %s && TEXINPUTS=%s: pdfcsplain -jobname=letter wrap-csplain\n' "$demo" "$tex"
fi

browser=$(command -v chromium || command -v chromium-browser || true)
if [ -n "$browser" ]; then
  profile=$(mktemp -d)
  sandbox=
  [ "$(id -u)" = 0 ] && sandbox=--no-sandbox
  page=$(cd "$demo" && pwd)/letter-page.html
  "$browser" --headless --disable-gpu --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync $sandbox --user-data-dir="$profile" \
    --window-size=800,1100 --screenshot="$(dirname "$page")/letter-page.png" \
    "file://$page" </dev/null >/dev/null 2>&1 || echo "Chromium could not take the picture" >&2
  rm -rf "$profile"
  [ -f "$demo/letter-page.png" ] && echo "Picture of the page: $demo/letter-page.png"
fi
exit 0
