#!/usr/bin/env bash
# Compares the system calls of two morvalik programs (say, before and after a
# change) converting one document with one table: the count of every call
# (strace -c), the size and result of every read and write in their order
# (strace -e trace=read,write), and the bytes written. Exits 0 when all three
# agree. Needs strace.
#
#   bash bench/compare_syscalls.sh OLD_MORVALIK NEW_MORVALIK DOCUMENT TABLE
set -euo pipefail
if (($# != 4)); then
  echo "usage: $0 OLD_MORVALIK NEW_MORVALIK DOCUMENT TABLE" >&2
  exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

old=$1 new=$2 document=$3 table=$4
trace() {
  # The same output name for both, so that the traces may be compared whole.
  strace -c -U name,calls,errors -o "$work/$1.summary" "$2" "$document" "$work/out.tex" \
    "$table" >/dev/null
  # The summary lists the calls by the time they took: sorted by name.
  grep -E '^[a-z_0-9]+ +[0-9]' "$work/$1.summary" | sort >"$work/$1.counts"
  strace -e trace=read,write -s 0 -o "$work/$1.trace" "$2" "$document" "$work/out.tex" "$table" \
    >"$work/$1.console"
  mv "$work/out.tex" "$work/$1.tex"
}
trace old "$old"
trace new "$new"

status=0
report() {
  if cmp -s "$2" "$3"; then printf '  %-44s the same\n' "$1"; else printf '  %-44s DIFFERENT\n' "$1"; status=1; fi
}
grep -E '^(read|write) ' "$work/old.counts" >"$work/old.rw" || true
grep -E '^(read|write) ' "$work/new.counts" >"$work/new.rw" || true
printf 'system calls of %s against %s\n' "$new" "$old"
awk '{ printf "  %s: %s calls\n", $1, $2 }' "$work/new.rw"
report 'count of every system call (strace -c):' "$work/old.counts" "$work/new.counts"
report 'every read and write, size and result:' "$work/old.trace" "$work/new.trace"
report 'bytes written to the output:' "$work/old.tex" "$work/new.tex"
report 'bytes written to the console:' "$work/old.console" "$work/new.console"
exit "$status"
