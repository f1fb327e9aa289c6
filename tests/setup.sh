#!/bin/sh
# Makes sure that the Debian packages the tests use are installed: as root,
# with apt-get at hand, it installs the missing ones and says which;
# otherwise it prints the command that installs them and fails.
#
#   sh tests/setup.sh          (make check runs it first)
packages="libgtest-dev libgmock-dev python3 poppler-utils tzdata
          texlive-base texlive-latex-base texlive-lang-czechslovak texlive-luatex lmodern
          groff-base mandoc dpkg-dev file lintian chromium strace qpdf tidy
          mupdf-tools ghostscript iproute2 openssh-client parallel"

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "make check: not a Debian system; the tests need GoogleTest, Python 3, TeX Live" \
       "(with Czech and LuaTeX), Poppler's tools, groff and mandoc; tests whose tools" \
       "are missing are skipped and say why"
  exit 0
fi
missing=
for package in $packages; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing="$missing $package"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "make check: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq </dev/null >/dev/null &&
    apt-get install -y -qq --no-install-recommends $missing </dev/null >/dev/null
  status=$?
  [ "$status" -eq 0 ] || echo "make check: apt-get could not install$missing" >&2
  exit "$status"
fi
echo "make check needs packages that are not installed; install them with" >&2
echo "  sudo apt-get install$missing" >&2
exit 1
