#!/usr/bin/env python3
"""morvalik-batch --pdf with TeX loaded once, against TeX run for each
document (MORVALIK_TEX_SERVER=0), and its fall-back to the latter.

    python3 tests/tex_server_test.py BUILD_DIR SOURCE_DIR

- For every flavour and engine installed, the sample documents and one whose
  TeX fails: the same PDFs byte for byte, the same TeX logs of the failure,
  the same report lines and exit status.
- With the default settings every document is typeset by a server's child:
  at most one TeX is started for each job.
- The cached format: in $XDG_CACHE_HOME/morvalik/MACHINE, both mode 0700,
  made again when the engine's version changes (the old one removed), when
  it is damaged (cut short, empty, spoiled) or others may write it; what a
  run killed while it unpacked left is removed by the next run, and nothing
  else; two machines sharing the cache keep a format each.
- A server whose load hangs is ended at --time-limit and the run falls back.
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
import time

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
    """The formats of the cache, in the folders of every machine."""
    return sorted(os.path.basename(path)
                  for path in glob.glob(os.path.join(cache, "morvalik", "*", "*")))


def machine_folders(cache):
    return sorted(glob.glob(os.path.join(cache, "morvalik", "*")))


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
    modes = [stat.S_IMODE(os.stat(folder).st_mode)
             for folder in [os.path.join(cache, "morvalik")] + machine_folders(cache)]
    if len(formats) != 1 or not formats[0].startswith("pdflatex-") or modes != [0o700] * 2:
        test.fail(f"the cache holds {formats}, modes {modes}")
    second = test.run(cache=cache, path=fake_engine(test.work, "2"))
    if len(cached(cache)) != 1 or cached(cache) == formats:
        test.fail(f"after a new version the cache holds {cached(cache)}, before {formats}")
    for run in first, second:
        # With the prepared tables broken.602 typesets too.
        if run.status != 0 or len(run.files(".pdf")) != len(SAMPLES) + 1:
            test.fail(f"a run with a fake engine: {run.errors}")


def check_fallback(test, name, expected, alone, options=(), **arguments):
    run = test.run(*options, **arguments)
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


def the_format(cache):
    formats = glob.glob(os.path.join(cache, "morvalik", "*", "pdflatex-*.fmt"))
    return formats[0] if len(formats) == 1 else None


def check_damaged_formats(test):
    """A cached format cut short, emptied or spoiled is made again, once, and
    the servers typeset; so is one that others may write."""
    def cut(data):
        return data[:len(data) // 2]

    def spoiled(data):
        return data[:1000] + bytes(len(data) - 1000)

    cache = os.path.join(test.work, "damaged")
    first = test.run(cache=cache)
    good = the_format(cache)
    with open(good, "rb") as file:
        original = file.read()
    for name, damage in (("cut short", cut), ("empty", lambda data: b""),
                         ("spoiled", spoiled)):
        with open(good, "wb") as file:
            file.write(damage(original))
        run = test.run(cache=cache)
        with open(the_format(cache) or good, "rb") as file:
            again = file.read()
        if run.fallbacks() or run.status != first.status or again != original:
            test.fail(f"a format {name}: fell back {run.fallbacks()}, status {run.status}, "
                      f"the format {'made again' if again == original else 'not made again'}")
    for mode in 0o620, 0o602:
        os.chmod(good, mode)
        before = os.stat(good).st_ino
        run = test.run(cache=cache)
        after = os.stat(the_format(cache) or good)
        if run.fallbacks() or after.st_ino == before or stat.S_IMODE(after.st_mode) != 0o600:
            test.fail(f"a format of mode {mode:o} was used: {run.errors}")


def check_killed_unpacking(test):
    """A run killed while gzip unpacks the format leaves its temporary copy;
    the next run removes it, and nothing that is not a gone run's."""
    cache = os.path.join(test.work, "killed")
    folder = os.path.join(test.work, "slow-gzip")
    os.makedirs(folder)
    started = os.path.join(test.work, "gzip-started")
    with open(os.path.join(folder, "gzip"), "w") as file:
        file.write(f"#!/bin/sh\ntouch {started}\nexec sleep 60\n")
    os.chmod(os.path.join(folder, "gzip"), 0o755)
    environment = dict(os.environ, XDG_CACHE_HOME=cache,
                       PATH=folder + ":" + os.environ["PATH"])
    run = subprocess.Popen([test.batch, "-q", "--pdf", "--output=killed", "archive"],
                           cwd=test.work, env=environment, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    for _ in range(600):
        if os.path.exists(started) or run.poll() is not None:
            break
        time.sleep(0.05)
    run.kill()
    run.wait()
    folders = machine_folders(cache)
    left = [name for folder in folders for name in os.listdir(folder)]
    if len(folders) != 1 or len(left) != 1 or not left[0].startswith("."):
        test.fail(f"a run killed while it unpacked left {left}")
        return
    # A user's file, and a copy of a run of another boot or machine made a
    # moment ago, are not a gone run's of this one.
    others = (".pdflatex-0123456789abcdef.fmt.backup", ".notes",
              ".pdflatex-0123456789abcdef.fmt.0123456789ab-1")
    for name in others:
        open(os.path.join(folders[0], name), "w").close()
    after = test.run(cache=cache)
    remaining = sorted(os.listdir(folders[0]))
    expected = sorted(others) + [os.path.basename(the_format(cache) or "no format")]
    if after.status != 0 or after.fallbacks() or remaining != expected:
        test.fail(f"after a killed unpacking the cache holds {remaining}:\n{after.errors}")


def check_machines(test):
    """Two machines that share the cache (another host name, here through a
    UTS namespace) keep a format each, and neither removes nor uses the
    other's."""
    cache = os.path.join(test.work, "machines")
    test.run(cache=cache)
    mine = the_format(cache)
    inode = os.stat(mine).st_ino
    other = ["unshare", "--user", "--map-root-user", "--uts", "sh", "-c",
             'hostname another-machine && exec "$@"', "sh"]
    if shutil.which("unshare") is None or \
            subprocess.run(other + ["true"], capture_output=True).returncode != 0:
        print("no UTS namespace: the second machine is not tried")
        return
    environment = dict(os.environ, XDG_CACHE_HOME=cache)
    subprocess.run(other + [test.batch, "-q", "--pdf", "--output=another", "archive"],
                   cwd=test.work, env=environment, capture_output=True, timeout=600)
    folders = machine_folders(cache)
    formats = cached(cache)
    test.run(cache=cache)
    if len(folders) != 2 or len(formats) != 2 or os.stat(mine).st_ino != inode:
        test.fail(f"two machines: folders {folders}, formats {formats}, "
                  f"this machine's format {'kept' if os.path.exists(mine) else 'removed'}")


def check_hanging_load(test):
    """A server whose load hangs is ended at the time limit, and the run
    falls back to TeX for each document."""
    folder = os.path.join(test.work, "hanging")
    os.makedirs(folder)
    with open(os.path.join(folder, "pdftex"), "w") as file:
        file.write("#!/bin/bash\n"
                   '[ -n "$MORVALIK_TEXFORK_SOCKET" ] && exec sleep 30\n'
                   f'exec -a pdflatex {shutil.which("pdftex")} "$@"\n')
    os.chmod(os.path.join(folder, "pdftex"), 0o755)
    os.symlink("pdftex", os.path.join(folder, "pdflatex"))
    alone = test.run(server=False, path=folder)
    check_fallback(test, "a load that hangs", "did not load within 3 s (--time-limit)", alone,
                   options=("--time-limit=3",), path=folder)


def check_ways_of_the_servers(test):
    """Servers started each from the format make the PDFs (and the report)
    that TeX makes for each document without any server (the font map read
    when TeX needs it), in every engine; check_engines compares the default
    way, the clones."""
    for flavour, engine in ENGINES:
        if shutil.which(engine) is None:
            continue
        options = ("--flavour=" + flavour, "--engine=" + engine,
                   "--table=" + os.path.join(test.tables, flavour + ".tab"))
        alone = test.run(*options, server=False, more={"MORVALIK_TEX_MAP_ONCE": "0"})
        for setting in ("MORVALIK_TEX_CLONE=0",):
            name, value = setting.split("=")
            once = test.run(*options, more={name: value})
            if once.fallbacks():
                test.fail(f"{flavour} + {engine}, {setting}: fell back: {once.fallbacks()}")
            # The logs differ: they tell where TeX read the map.
            same = (once.status, sorted(once.errors.splitlines()), once.files(".pdf")) == \
                (alone.status, sorted(alone.errors.splitlines()), alone.files(".pdf"))
            if not same or not alone.files(".pdf"):
                test.fail(f"{flavour} + {engine}, {setting}: the PDFs or the report differ "
                          f"from TeX's for each document:\n{once.errors}")


def check_one_load(test):
    """At two jobs TeX is started once, the other server being a clone of
    the first; with MORVALIK_TEX_CLONE=0 each server starts from the format."""
    for clone, most in (("1", 1), ("0", 2)):
        folder, starts = counting_engine(os.path.join(test.work, "load-" + clone))
        run = test.run(cache=os.path.join(test.work, "counted-" + clone), path=folder,
                       more={"MORVALIK_TEX_CLONE": clone})
        with open(starts) as file:
            servers = [line for line in file.read().splitlines()
                       if line.startswith("server") and "-ini" not in line]
        if run.status != 0 or not 1 <= len(servers) <= most:
            test.fail(f"MORVALIK_TEX_CLONE={clone}: {len(servers)} servers started at two jobs "
                      f"(at most {most}):\n{run.errors}")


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
        check_damaged_formats(test)
        check_killed_unpacking(test)
        check_machines(test)
        check_hanging_load(test)
        check_ways_of_the_servers(test)
        check_one_load(test)
    for failure in test.failures:
        print("FAIL:", failure)
    return 1 if test.failures else 0


if __name__ == "__main__":
    sys.exit(main())
