#!/usr/bin/env bash
# Measures which lines and branches of the libraries each harness's corpus
# reaches: the committed seeds, and what `make fuzz` found (FUZZ_BUILD/corpus).
# A build with coverage counters instead of the sanitizers, in
# FUZZ_BUILD/coverage; needs clang-16 and llvm-16.
#
#   bash tests/fuzz/coverage.sh [FUZZ_BUILD]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-fuzz}
coverage=$build/coverage

cmake -S "$here" -B "$coverage" -DCMAKE_CXX_COMPILER=clang++-16 \
  -DMORVALIK_FUZZ_COVERAGE=ON >/dev/null
cmake --build "$coverage" -j4 >/dev/null
sources=("$root"/textstream/*.cpp "$root"/textstream/*.h "$root"/converter/*.cpp
         "$root"/converter/*.h "$root"/tabletools/*)
for harness in read_number table_load convert table_text; do
  corpora=("$here/corpus/$harness")
  [ -d "$build/corpus/$harness" ] && corpora+=("$build/corpus/$harness")
  inputs=$(find "${corpora[@]}" -type f | wc -l)
  LLVM_PROFILE_FILE=$coverage/$harness.profraw \
    "$coverage/${harness}_fuzzer" -runs=0 "${corpora[@]}" >"$coverage/$harness.log" 2>&1
  llvm-profdata-16 merge -o "$coverage/$harness.profdata" "$coverage/$harness.profraw"
  echo "$harness: $inputs inputs"
  llvm-cov-16 report "$coverage/${harness}_fuzzer" -instr-profile="$coverage/$harness.profdata" \
    -show-region-summary=false -show-instantiation-summary=false "${sources[@]}" |
    sed -e "s|$root/||" -e 's/^/  /'
done
