# Makes the Debian changelog of the package from NEWS: each dated release
# becomes one entry, each paragraph of it one item; the "**" headings that
# group the paragraphs are left out. A release headed "?.?" is still in
# preparation and is left out too.
#
#   awk -v package=morvalik -v version=1.0.0 -v maintainer='NAME <MAIL>' \
#       -v output=changelog -f packaging/news_to_changelog.awk NEWS
#
# The newest dated release must carry `version` (the project's version), a
# line of the changelog may be at most 80 columns (as lintian wants), and a
# release needs a date YYYY-MM-DD; otherwise nothing is written and the
# status is 1. The file is written only once all of NEWS has been read, so a
# failure never leaves half a changelog.

function fail(message) {
  printf "NEWS:%d: %s\n", FNR, message > "/dev/stderr"
  failed = 1
  exit 1
}

# The day of the week of a Gregorian date (Zeller's congruence).
function weekday(year, month, day,    h, k, j) {
  if (month < 3) { month += 12; year -= 1 }
  k = year % 100
  j = int(year / 100)
  h = (day + int(13 * (month + 1) / 5) + k + int(k / 4) + int(j / 4) + 5 * j) % 7
  return substr("SatSunMonTueWedThuFri", 3 * h + 1, 3)
}

function rfc2822(date,    part) {
  if (date !~ /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$/)
    fail("the date \"" date "\" is not YYYY-MM-DD")
  split(date, part, "-")
  return sprintf("%s, %02d %s %d 12:00:00 +0000", weekday(part[1] + 0, part[2] + 0, part[3] + 0),
                 part[3] + 0, substr("JanFebMarAprMayJunJulAugSepOctNovDec", 3 * part[2] - 2, 3),
                 part[1] + 0)
}

function add(line) {
  if (length(line) > 80) fail("this line is too long for the changelog: \"" line "\"")
  text = text line "\n"
}

function endItem() {
  inItem = 0
}

function endRelease() {
  endItem()
  if (releaseDate == "") return
  add("")
  add(" -- " maintainer "  " releaseDate)
  releaseDate = ""
}

/^\* / {
  endRelease()
  if (!match($0, /release [^ ]+ \([^)]*\)/)) fail("a release heading without its version and date")
  split(substr($0, RSTART + 8, RLENGTH - 9), heading, " [(]")
  inRelease = heading[1] != "?.?"
  if (!inRelease) next
  if (++releases == 1 && heading[1] != version)
    fail("the newest release is " heading[1] ", the project's version " version)
  releaseDate = rfc2822(heading[2])
  if (releases > 1) add("")
  add(package " (" heading[1] ") unstable; urgency=medium")
  add("")
  next
}

!inRelease || /^\*\* / { next }

/^[ \t]*$/ { endItem(); next }

{
  line = $0
  sub(/^[ \t]+/, "", line)
  if (!inItem) add("  * " line)
  else add("    " line)
  inItem = 1
}

END {
  if (failed) exit 1
  endRelease()
  if (releases == 0) fail("no dated release")
  printf "%s", text > output
}
