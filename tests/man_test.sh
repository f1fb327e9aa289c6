#!/bin/sh
# Renders each manual page with groff and checks it with mandoc; any warning
# fails the test. Skipped (77) where the tools are missing, unless CI=true.
#
#   sh tests/man_test.sh SOURCE_DIR PAGE...
source_dir=$1
shift
for tool in groff mandoc; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED $tool is not installed"
    [ "$CI" = true ] && exit 1
    exit 77
  fi
done
status=0
for page in "$@"; do
  warnings=$( { groff -k -man -Tutf8 -ww -z "$source_dir/$page" &&
                mandoc -Tlint -W warning "$source_dir/$page"; } 2>&1)
  if [ $? -ne 0 ] || [ -n "$warnings" ]; then
    echo "FAIL $page"
    echo "$warnings"
    status=1
  fi
done
exit "$status"
