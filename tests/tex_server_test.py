#!/usr/bin/env python3
"""morvalik-batch --pdf with TeX loaded once, against TeX run for each
document (MORVALIK_TEX_SERVER=0), and its fall-back to the latter.

    python3 tests/tex_server_test.py BUILD_DIR SOURCE_DIR

- For every flavour and engine installed, the sample documents and one whose
  TeX fails: the same PDFs byte for byte, the same TeX logs of the failure,
  the same report lines and exit status.
- With the default settings every document is typeset by a server's child:
  at most one TeX is started for each job.
- The cached format: in $XDG_CACHE_HOME/morvalik, mode 0700, made again when
  the engine's version changes (the old one removed).
- The fall-back, one line each time, the documents then typeset one TeX run
  each: a cache that cannot be written, a cache folder that others may
  enter, a format that fails to unpack, a server that ends before its first
  document.
Skips (status 77) without pdflatex.
"""
import glob
import os
import shutil
import stat
import subprocess
import sys
import tempfile

SKIP = 77
ENGINES = (("latex", "pdflatex"), ("latex", "lualatex"), ("csplain", "pdfcsplain"),
           ("plain", "pdfcsplain"), ("plain", "pdftex"))
SAMPLES = ("letter-kamenicky", "hard-cp852", "charset-koi8cs", "attributes-koi8cs")
FALLBACK = "morvalik-batch: TeX is started for each document: "


class Run:
    def __init__(self, completed, work, output):
        self.status = completed.returncode
        # The output folder's name, which differs from run to run, as OUT.
        self.errors = completed.stderr.replace(output + "/", "OUT/")
        self.output = os.path.join(work, output)

    def files(self, extension):
        found = {}
        for path in glob.glob(os.path.join(self.output, "**", "*" + extension), recursive=True):
            with open(path, "rb") as file:
                found[os.path.relpath(path, self.output)] = file.read()
        return found

    def fallbacks(self):
        return [line for line in self.errors.splitlines() if line.startswith(FALLBACK)]


class Test:
    def __init__(self, build, source, work):
        self.batch = os.path.join(build, "morvalik-batch")
        self.work = work
        self.archive = os.path.join(work, "archive")
        os.makedirs(self.archive)
        for sample in SAMPLES:
            shutil.copy(os.path.join(source, "examples", sample + ".602"), self.archive)
        # A document whose TeX fails, through a table whose DEL is an
        # undefined command.
        with open(os.path.join(self.archive, "broken.602"), "wb") as file:
            file.write(b"@CT 0\r\nText \x7f\r\n")
        self.tables = os.path.join(work, "tables")
        os.makedirs(self.tables)
        for flavour in ("latex", "csplain", "plain"):
            with open(os.path.join(build, "tables", f"kamenicky-{flavour}.tab"), "rb") as file:
                lines = file.read().split(b"\r\n")
            lines[127] = b" ".join(b"%d" % byte for byte in b"\\undefinedcommand ")
            with open(os.path.join(self.tables, flavour + ".tab"), "wb") as file:
                file.write(b"\r\n".join(lines))
        self.failures = []
        self.runs = 0

    def run(self, *options, cache=None, server=True, path=None, more=None):
        self.runs += 1
        output = f"out{self.runs}"
        environment = dict(os.environ, SOURCE_DATE_EPOCH="1700000000", FORCE_SOURCE_DATE="1",
                           XDG_CACHE_HOME=cache or os.path.join(self.work, "cache"),
                           MORVALIK_TEX_SERVER="1" if server else "0")
        if path:
            environment["PATH"] = path + ":" + environment["PATH"]
        environment.update(more or {})
        completed = subprocess.run(
            [self.batch, "-q", "-j", "2", "--pdf", "--output=" + output, *options, "archive"],
            cwd=self.work, env=environment, capture_output=True, text=True, timeout=600)
        return Run(completed, self.work, output)

    def fail(self, text):
        self.failures.append(text)

    def check_same(self, name, alone, once):
        if (alone.status, sorted(alone.errors.splitlines())) != \
                (once.status, sorted(once.errors.splitlines())):
            self.fail(f"{name}: loaded once reports\n{once.errors}(status {once.status}), "
                      f"TeX for each document\n{alone.errors}(status {alone.status})")
        pdfs_alone, pdfs_once = alone.files(".pdf"), once.files(".pdf")
        if not pdfs_alone or sorted(pdfs_alone) != sorted(pdfs_once):
            self.fail(f"{name}: PDFs {sorted(pdfs_once)}, for each document {sorted(pdfs_alone)}")
        for pdf, content in pdfs_alone.items():
            if content != pdfs_once.get(pdf, b""):
                self.fail(f"{name}: {pdf} differs from TeX's run for the document alone")
        if alone.files(".log") != once.files(".log"):
            self.fail(f"{name}: the TeX logs of the failure differ")


def check_engines(test, build):
    for flavour, engine in ENGINES:
        if shutil.which(engine) is None:
            continue
        options = ("--flavour=" + flavour, "--engine=" + engine,
                   "--table=" + os.path.join(test.tables, flavour + ".tab"))
        alone = test.run(*options, server=False)
        once = test.run(*options)
        name = f"{flavour} + {engine}"
        if alone.status != 1 or "broken.602: typesetting failed" not in alone.errors:
            test.fail(f"{name}: the broken document did not fail alone:\n{alone.errors}")
        if once.fallbacks():
            test.fail(f"{name}: fell back: {once.fallbacks()}")
        test.check_same(name, alone, once)


def cached(cache):
    return sorted(os.path.basename(path) for path in glob.glob(os.path.join(cache, "morvalik", "*")))


def fake_engine(work, version, fail_as_server=False):
    """pdflatex as a script around pdftex that says another version."""
    folder = os.path.join(work, "fake-" + version)
    os.makedirs(folder)
    script = os.path.join(folder, "pdftex")
    refuse = '[ -n "$MORVALIK_TEXFORK_SOCKET" ] && exit 1\n' if fail_as_server else ""
    with open(script, "w") as file:
        file.write("#!/bin/bash\n"
                   f'[ "$1" = --version ] && {{ echo "pdfTeX {version}"; exit 0; }}\n'
                   f"{refuse}"
                   f'exec -a pdflatex {shutil.which("pdftex")} "$@"\n')
    os.chmod(script, 0o755)
    os.symlink("pdftex", os.path.join(folder, "pdflatex"))
    return folder


def counting_engine(work):
    """pdflatex as a script around pdftex (whose name finds the format) that
    writes a line for each TeX started."""
    folder = os.path.join(work, "counting")
    os.makedirs(folder)
    starts = os.path.join(work, "starts")
    with open(os.path.join(folder, "pdftex"), "w") as file:
        file.write("#!/bin/bash\n"
                   f'[ "$1" = --version ] || echo "${{MORVALIK_TEXFORK_SOCKET:+server}} $*" >>{starts}\n'
                   f'exec -a pdflatex {shutil.which("pdftex")} "$@"\n')
    os.chmod(os.path.join(folder, "pdftex"), 0o755)
    os.symlink("pdftex", os.path.join(folder, "pdflatex"))
    return folder, starts


def check_served(test):
    """With the default settings, the documents of a --pdf run (the metadata
    of each its own) are typeset by the children of at most one TeX per job."""
    folder, starts = counting_engine(test.work)
    run = test.run(cache=os.path.join(test.work, "counted"), path=folder)
    with open(starts) as file:
        typesetting = [line for line in file.read().splitlines() if "-ini" not in line]
    alone = [line for line in typesetting if not line.startswith("server")]
    if run.status != 0 or alone or not 1 <= len(typesetting) <= 2:
        test.fail(f"TeX was started {len(typesetting)} times for {len(SAMPLES) + 1} documents "
                  f"at two jobs, {len(alone)} of them for a document alone:\n{run.errors}")


def check_cache(test):
    cache = os.path.join(test.work, "versions")
    first = test.run(cache=cache, path=fake_engine(test.work, "1"))
    formats = cached(cache)
    mode = stat.S_IMODE(os.stat(os.path.join(cache, "morvalik")).st_mode)
    if len(formats) != 1 or not formats[0].startswith("pdflatex-") or mode != 0o700:
        test.fail(f"the cache holds {formats}, mode {mode:o}")
    second = test.run(cache=cache, path=fake_engine(test.work, "2"))
    if len(cached(cache)) != 1 or cached(cache) == formats:
        test.fail(f"after a new version the cache holds {cached(cache)}, before {formats}")
    for run in first, second:
        # With the prepared tables broken.602 typesets too.
        if run.status != 0 or len(run.files(".pdf")) != len(SAMPLES) + 1:
            test.fail(f"a run with a fake engine: {run.errors}")


def check_fallback(test, name, expected, alone, **arguments):
    run = test.run(**arguments)
    lines = run.fallbacks()
    if len(lines) != 1 or expected not in lines[0]:
        test.fail(f"{name}: the fall-back lines are {lines}, not one with '{expected}'")
    # The documents run at once: their lines come in any order.
    others = sorted(line for line in run.errors.splitlines() if not line.startswith(FALLBACK))
    expected = sorted(alone.errors.splitlines())
    if (run.status, others, run.files(".pdf")) != (alone.status, expected, alone.files(".pdf")):
        test.fail(f"{name}: the run differs from TeX's for each document:\n{run.errors}")
    return run


def check_fallbacks(test):
    alone = test.run(server=False)
    a_file = os.path.join(test.work, "a-file")
    open(a_file, "w").close()
    check_fallback(test, "a cache that cannot be written", "cannot make", alone,
                   cache=os.path.join(a_file, "cache"))
    shared = os.path.join(test.work, "shared")
    os.makedirs(os.path.join(shared, "morvalik"))
    os.chmod(os.path.join(shared, "morvalik"), 0o755)
    check_fallback(test, "a cache others may enter", "not a folder of this user's alone", alone,
                   cache=shared)
    broken = os.path.join(test.work, "formats")
    os.makedirs(broken)
    with open(os.path.join(broken, "pdflatex.fmt"), "wb") as file:
        file.write(b"\x1f\x8b\x08\x00" + b"\x00" * 40)
    cache = os.path.join(test.work, "unpacking")
    bad_alone = test.run(server=False, more={"TEXFORMATS": broken})
    check_fallback(test, "a format that fails to unpack", "cannot unpack", bad_alone, cache=cache,
                   more={"TEXFORMATS": broken})
    if cached(cache):
        test.fail(f"a format that failed to unpack left {cached(cache)}")
    check_fallback(test, "a server that ends at once", "before the first document", alone,
                   path=fake_engine(test.work, "refusing", fail_as_server=True))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    build, source = (os.path.abspath(word) for word in sys.argv[1:])
    if shutil.which("pdflatex") is None or shutil.which("pdftex") is None:
        print("pdflatex is not installed: not tested")
        return SKIP
    with tempfile.TemporaryDirectory() as work:
        test = Test(build, source, work)
        check_engines(test, build)
        check_served(test)
        check_cache(test)
        check_fallbacks(test)
    for failure in test.failures:
        print("FAIL:", failure)
    return 1 if test.failures else 0


if __name__ == "__main__":
    sys.exit(main())
