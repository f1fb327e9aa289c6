#!/bin/sh
# Runs the suite in the build folder, then says why each skipped test was
# skipped: a test that skips prints a line that begins with "SKIPPED", or
# GoogleTest's "Skipped" and the reason on the next line.
#
#   sh tests/run.sh BUILD_FOLDER [JOBS]    (make check runs it with JOBS=N)
#
# JOBS tests run at once; the default is the number of processors.
cd "$1" || exit 1
jobs=${2:-$(nproc 2>/dev/null || echo 4)}
# Every test has a time limit of its own (tests/CMakeLists.txt); one
# registered without gets 300 s rather than CTest's 1500.
ctest --output-on-failure --timeout 300 -j "$jobs"
status=$?
awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $3; inOutput = 0; next }
  /^Output:/ { inOutput = 1; next }
  /^<end of output>/ { inOutput = 0; next }
  inOutput && /^SKIPPED/ { reasons[++count] = name ": " substr($0, 9) }
  inOutput && /: Skipped$/ { getline; reasons[++count] = name ": " $0 }
  END {
    if (count > 0) print "Skipped, and why:"
    for (i = 1; i <= count; ++i) print "  " reasons[i]
  }
' Testing/Temporary/LastTest.log
exit "$status"
