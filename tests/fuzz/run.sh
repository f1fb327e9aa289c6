#!/usr/bin/env bash
# Runs every fuzz harness for a fixed time with several workers (libFuzzer's
# fork mode), each on a working corpus in the build folder that starts from
# the committed seeds. Fails when any harness finds a crash, a broken
# property, a leak, a timeout or a memory blow-up; the input that did it is
# left in BUILD/crashes/HARNESS/, the log in BUILD/HARNESS.log.
#
#   bash tests/fuzz/run.sh BUILD SECONDS WORKERS [HARNESS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
seconds=$2
workers=$3
shift 3
harnesses=("$@")
((${#harnesses[@]} > 0)) || harnesses=(read_number table_load convert table_text)

failed=()
for harness in "${harnesses[@]}"; do
  fuzzer=$build/${harness}_fuzzer
  corpus=$build/corpus/$harness
  crashes=$build/crashes/$harness
  log=$build/$harness.log
  rm -rf "$crashes"
  mkdir -p "$corpus" "$crashes"
  echo "fuzzing $harness for $seconds s with $workers workers"
  limits=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$crashes/")
  # Every input of the corpora once first: fork mode sets aside, and does not
  # report, an input of its starting corpus that fails.
  if "$fuzzer" -runs=0 "${limits[@]}" "$corpus" "$here/corpus/$harness" >"$log" 2>&1 &&
    "$fuzzer" -fork="$workers" -max_total_time="$seconds" -use_value_profile=1 "${limits[@]}" \
      -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0 \
      "$corpus" "$here/corpus/$harness" >>"$log" 2>&1 &&
    [ -z "$(ls -A "$crashes")" ]; then
    # The last statistics line: executions, edges (cov), features (ft).
    grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 | sed 's/^/  /'
  else
    failed+=("$harness")
    grep -v -e NEW_FUNC -e '^#' "$log" | tail -n 40
    echo "  $harness FAILED; the input is in $crashes/, the log in $log"
  fi
done
if ((${#failed[@]} > 0)); then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
echo "fuzzing passed: no crash, leak or timeout"
