# The converter's two measures, for bench/run.sh and bench/batch_pdf.sh to
# source; $morvalik and $work must be set.
#
#   per_byte DOCUMENT EMPTY TABLE: machine instructions per byte of DOCUMENT
#     (callgrind), the count of a run on EMPTY (start-up, the table) taken off
#   dd_ratios DOCUMENT TABLE PAIRS: the wall-time ratio of morvalik against
#     dd bs=128 (the same reads and writes, no work) in PAIRS hyperfine calls,
#     the order swapped from pair to pair, each command's median of its runs in
#     the pair; prints the median, lowest and highest ratio

instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$morvalik" "$1" "$work/out.tex" "$2" \
    2>&1 >/dev/null | awk '/Collected :/ { print $NF }'
}

per_byte() {
  local whole empty
  whole=$(instructions "$1" "$3")
  empty=$(instructions "$2" "$3")
  awk -v w="$whole" -v e="$empty" -v n="$(stat -c %s "$1")" 'BEGIN { printf "%.2f", (w - e) / n }'
}

dd_ratios() {
  local morvalik_command="$morvalik $1 $work/out.tex $2"
  local dd_command="dd if=$1 of=$work/out.dd bs=128 status=none" pair order
  : >"$work/ratios"
  for pair in $(seq "$3"); do
    if ((pair % 2)); then order=("$morvalik_command" "$dd_command"); else order=("$dd_command" "$morvalik_command"); fi
    hyperfine -N --warmup 1 --runs 3 --export-json "$work/pair.json" "${order[@]}" >/dev/null 2>&1
    python3 - "$work/pair.json" "$morvalik_command" >>"$work/ratios" <<'PYTHON'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
medians = {r["command"]: r["median"] for r in results}
morvalik = medians.pop(sys.argv[2])
print(morvalik / next(iter(medians.values())))
PYTHON
  done
  sort -g "$work/ratios" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)], v[1], v[NR] }'
}
