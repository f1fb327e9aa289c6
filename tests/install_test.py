#!/usr/bin/env python3
"""Tests of what `make install` and the Debian package put on a machine.

    install_test.py install BUILD_DIR SOURCE_DIR
    install_test.py package BUILD_DIR SOURCE_DIR

install: installs the build into a temporary root (DESTDIR) under the prefix
/usr/local, and with make install under a prefix whose name holds a ', a $
and spaces, where the programs must answer --version; package: builds the Debian package with CPack, lists it, checks it
with lintian (no error) and extracts it into a temporary root (prefix /usr).
Then, from a folder of their own, the installed programs answer --version,
convert a sample with an installed table exactly as the build tree does, take
an installed table through tab2txt and txt2tab unchanged, and, where TeX is
installed, the installed wrappers typeset the converted sample. The manual
pages must be there, compressed, and the changelog must be the releases of
NEWS, the newest one first and of the project's version.

Where a tool is missing the test is skipped (exit status 77), unless CI is
"true", where that is a failure.
"""
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
PROGRAMS = ("morvalik", "tab2txt", "txt2tab")
MAN_PAGES = ("man1/morvalik.1.gz", "man1/tab2txt.1.gz", "man1/txt2tab.1.gz",
             "man1/morvalik-batch.1.gz", "man5/morvalik-tables.5.gz")
# flavour: the TeX command line that typesets document.tex with the wrapper.
TYPESETTING = {
    "plain": ["pdftex", "\\def\\convertedfile{document.tex}\\input wrap-plain"],
    "csplain": ["pdfcsplain", "\\def\\convertedfile{document.tex}\\input wrap-csplain"],
    "latex": ["pdflatex", "\\def\\convertedfile{document.tex}\\input{wrap-latex}"],
}


class Failures:
    def __init__(self):
        self.messages = []

    def add(self, message):
        self.messages.append(message)

    def report(self):
        for message in self.messages:
            print("FAIL", message)
        return 1 if self.messages else 0


def skip(message):
    if os.environ.get("CI") == "true":
        print("FAIL", message)
        return 1
    print("SKIPPED", message)
    return SKIPPED


def run(command, **options):
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=300, **options)


def install_into(build_dir, root):
    """make install DESTDIR=root PREFIX=/usr/local; the prefix inside root."""
    environment = dict(os.environ, DESTDIR=root)
    result = run(["cmake", "--install", build_dir, "--prefix", "/usr/local"], env=environment)
    if result.returncode != 0:
        raise RuntimeError("cmake --install failed: " + result.stdout.decode(errors="replace"))
    return os.path.join(root, "usr/local")


def check_make_install(build_dir, source_dir, failures):
    """make install with a prefix that the shell and make would read otherwise
    than it is written (a ', a $, a space): the programs are installed there
    and run. The build is not made again (-o all)."""
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    with tempfile.TemporaryDirectory() as folder:
        prefix = os.path.join(folder, "it's $HOME here")
        result = run(["make", "-o", "all", "install", "BUILD=" + build_dir, "PREFIX=" + prefix],
                     cwd=source_dir, env=environment)
        if result.returncode != 0:
            failures.add("make install PREFIX=\"it's $HOME here\" failed:\n"
                         + result.stdout.decode(errors="replace")[-800:])
            return
        version = project_version(build_dir)
        for program in PROGRAMS + ("morvalik-batch",):
            path = os.path.join(prefix, "bin", program)
            if not os.path.exists(path):
                failures.add(f"make install put no {program} into {prefix!r}")
                continue
            result = run([path, "--version"], cwd=folder)
            line_end = "\n" if program == "morvalik-batch" else "\r\n"
            if result.returncode != 0 or result.stdout != f"{program} {version}{line_end}".encode():
                failures.add(f"{program} --version under {prefix!r} gave {result.returncode}: "
                             f"{result.stdout!r}")


def package_into(build_dir, root, failures):
    """Builds the package, lists, checks and extracts it; the prefix inside root."""
    output = os.path.join(root, "package")
    os.mkdir(output)
    result = run(["cpack", "-G", "DEB", "-B", output, "--config",
                  os.path.join(build_dir, "CPackConfig.cmake")])
    if result.returncode != 0:
        raise RuntimeError("cpack failed: " + result.stdout.decode(errors="replace"))
    packages = glob.glob(os.path.join(output, "*.deb"))
    if len(packages) != 1:
        raise RuntimeError(f"cpack made {packages}")
    package = packages[0]
    fields = run(["dpkg-deb", "-f", package, "Package", "Version", "Architecture", "Depends",
                  "Section", "Description"]).stdout.decode()
    architecture = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
    for expected in ("Package: morvalik", f"Version: {project_version(build_dir)}",
                     f"Architecture: {architecture}",
                     "Section: tex", "Description: "):
        if expected not in fields:
            failures.add(f"the package's control has no '{expected}':\n{fields}")
    # Computed from the programs: the C and C++ runtime at least.
    depends = next((line for line in fields.splitlines() if line.startswith("Depends: ")), "")
    for library in ("libc6 (>=", "libstdc++6 (>="):
        if library not in depends:
            failures.add(f"the package does not depend on {library}: '{depends}'")
    listing = run(["dpkg-deb", "-c", package]).stdout.decode()
    for name in [f"./usr/bin/{program}" for program in PROGRAMS + ("morvalik-batch",)] + [
            "./usr/share/morvalik/tables/kamenicky-latex.tab",
            "./usr/share/doc/morvalik/copyright"]:
        if name not in listing:
            failures.add(f"the package lacks {name}")
    lint = run(["lintian", "--fail-on", "error", package])
    if lint.returncode != 0:
        failures.add("lintian found errors:\n" + lint.stdout.decode(errors="replace"))
    extracted = os.path.join(root, "extracted")
    if run(["dpkg-deb", "-x", package, extracted]).returncode != 0:
        raise RuntimeError("dpkg-deb -x failed")
    return os.path.join(extracted, "usr")



def project_version(build_dir):
    """The version as the build wrote it into its one header."""
    with open(os.path.join(build_dir, "generated", "morvalik", "version.h")) as header:
        return re.search(r'version = "([^"]+)"', header.read()).group(1)

def check_installed(prefix, build_dir, source_dir, failures):
    bin_dir = os.path.join(prefix, "bin")
    tables = os.path.join(prefix, "share/morvalik/tables")
    tex = os.path.join(prefix, "share/morvalik/tex")
    for page in MAN_PAGES:
        path = os.path.join(prefix, "share/man", page)
        try:
            with gzip.open(path) as manual:
                if not manual.read().startswith(b".\\\""):
                    failures.add(f"{page} is no manual page")
        except OSError as error:
            failures.add(f"{page}: {error}")
    check_changelog(prefix, source_dir, failures)
    version = project_version(build_dir)
    with tempfile.TemporaryDirectory() as folder:
        for program in PROGRAMS:
            result = run([os.path.join(bin_dir, program), "--version"], cwd=folder)
            if result.returncode != 0 or result.stdout != f"{program} {version}\r\n".encode():
                failures.add(f"{program} --version gave {result.returncode}: {result.stdout!r}")
        sample = os.path.join(source_dir, "examples", "letter-kamenicky.602")
        expected = os.path.join(folder, "expected.tex")
        run([os.path.join(build_dir, "morvalik"), sample, expected,
             os.path.join(build_dir, "tables", "kamenicky-latex.tab")])
        for flavour in TYPESETTING:
            work = os.path.join(folder, flavour)
            os.mkdir(work)
            table = os.path.join(tables, f"kamenicky-{flavour}.tab")
            result = run([os.path.join(bin_dir, "morvalik"), sample, "document.tex", table],
                         cwd=work)
            if result.returncode != 0:
                failures.add(f"the installed morvalik ended with {result.returncode}")
                continue
            if flavour == "latex":
                with open(expected, "rb") as a, open(os.path.join(work, "document.tex"), "rb") as b:
                    if a.read() != b.read():
                        failures.add("the installed table converts otherwise than the built one")
            engine = TYPESETTING[flavour][0]
            if shutil.which(engine) is None:
                continue
            environment = dict(os.environ, TEXINPUTS=tex + os.pathsep)
            result = run([engine, "-halt-on-error", "-interaction=nonstopmode", "-jobname=letter",
                          TYPESETTING[flavour][1]], cwd=work, env=environment)
            if result.returncode != 0 or not os.path.exists(os.path.join(work, "letter.pdf")):
                failures.add(f"{engine} with the installed wrapper-{flavour} failed:\n"
                             + result.stdout.decode(errors="replace")[-800:])
        check_installed_batch(bin_dir, sample, expected, folder, failures)
        with open(os.path.join(tables, "cp852-plain.tab"), "rb") as table_file:
            table = table_file.read()
        text = subprocess.run([os.path.join(bin_dir, "tab2txt")], input=table,
                              stdout=subprocess.PIPE, cwd=folder, check=True).stdout
        back = subprocess.run([os.path.join(bin_dir, "txt2tab")], input=text,
                              stdout=subprocess.PIPE, cwd=folder, check=True).stdout
        if back != table:
            failures.add("an installed table does not come back through tab2txt and txt2tab")


def check_changelog(prefix, source_dir, failures):
    """The installed changelog holds one entry for each dated release of NEWS,
    in its order, and dpkg reads it without a warning."""
    path = os.path.join(prefix, "share/doc/morvalik/changelog.gz")
    try:
        with gzip.open(path) as changelog:
            text = changelog.read().decode()
    except OSError as error:
        failures.add(f"the changelog: {error}")
        return
    with open(os.path.join(source_dir, "NEWS"), encoding="utf-8") as news:
        releases = re.findall(r"^\* Noteworthy changes in release ([0-9][^ ]*) ", news.read(),
                              re.MULTILINE)
    with open(os.path.join(source_dir, "CMakeLists.txt"), encoding="utf-8") as cmake:
        version = re.search(r"project\(morvalik VERSION ([^ )]+)", cmake.read()).group(1)
    entries = re.findall(r"^morvalik \(([^)]+)\) unstable; urgency=medium$", text, re.MULTILINE)
    if entries != releases or not releases or releases[0] != version:
        failures.add(f"the changelog has the entries {entries}; NEWS the releases {releases}, "
                     f"the project the version {version}")
    if shutil.which("dpkg-parsechangelog"):
        with tempfile.NamedTemporaryFile("w", suffix=".changelog") as plain:
            plain.write(text)
            plain.flush()
            parsed = subprocess.run(["dpkg-parsechangelog", "-l", plain.name, "--all"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if parsed.returncode != 0 or parsed.stderr:
            failures.add("dpkg-parsechangelog: " + parsed.stderr.decode(errors="replace"))


def check_installed_batch(bin_dir, sample, expected, folder, failures):
    """The installed morvalik-batch finds morvalik, the tables and (with
    --pdf, where pdflatex is installed) the wrappers of the installation."""
    output = os.path.join(folder, "batch")
    pdf = ["--pdf"] if shutil.which("pdflatex") else []
    result = run([os.path.join(bin_dir, "morvalik-batch"), *pdf, "--output=" + output, sample],
                 cwd=folder)
    if result.returncode != 0:
        failures.add(f"the installed morvalik-batch ended with {result.returncode}: "
                     + result.stdout.decode(errors="replace"))
        return
    with open(expected, "rb") as a, open(os.path.join(output, "letter-kamenicky.tex"), "rb") as b:
        if a.read() != b.read():
            failures.add("the installed morvalik-batch converts otherwise than the built morvalik")
    if pdf and not os.path.exists(os.path.join(output, "letter-kamenicky.pdf")):
        failures.add("the installed morvalik-batch --pdf made no PDF")


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("install", "package"):
        print(__doc__)
        return 2
    mode, build_dir, source_dir = sys.argv[1:]
    if mode == "package":
        missing = [tool for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps", "lintian")
                   if shutil.which(tool) is None]
        if missing:
            return skip("the Debian package tools are not installed: " + ", ".join(missing))
    failures = Failures()
    with tempfile.TemporaryDirectory() as root:
        if mode == "install":
            prefix = install_into(build_dir, root)
            check_make_install(build_dir, source_dir, failures)
        else:
            prefix = package_into(build_dir, root, failures)
        check_installed(prefix, build_dir, source_dir, failures)
    return failures.report()


if __name__ == "__main__":
    sys.exit(main())
