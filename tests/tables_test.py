#!/usr/bin/env python3
"""Tests of the prepared replacement tables.

    tables_test.py structure MORVALIK TABLES_DIR SOURCE_DIR
    tables_test.py typeset MORVALIK TABLES_DIR SOURCE_DIR

structure: the built tables against the rules every prepared table keeps (289
entries of at most 50 bytes, balanced braces, the letters of the code page),
the samples converted with them (ASCII or UTF-8 as the flavour says), and the
committed pieces and samples against the scripts that write them.

typeset: every table converts every sample of its code page, the result is
typeset through the example wrappers by every TeX engine of its flavour with no
TeX error, and the text of the PDF is the sample's expected text, in bold and
italic fonts where the sample asks for them. Where TeX or the PDF tools are
missing the test is skipped (exit status 77), unless CI is "true", where
that is a failure.
"""
import concurrent.futures
import difflib
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unicodedata

SKIPPED = 77
CODE_PAGES = ("kamenicky", "cp852", "koi8cs")
FLAVOURS = ("plain", "csplain", "latex")
SAMPLES = ("letter", "attributes", "charset")
ENTRY_COUNT = 289
MAX_ENTRY_LENGTH = 50
ATTRIBUTE_CODES = (1, 2, 3, 4, 14, 15, 16, 19, 20, 22, 29)
SOFT_LINE_END_MARK = 0x8D
HARD_SPACE = 0xFE

# flavour: (engine, wrapper) for each TeX that the flavour promises to work with.
ENGINES = {
    "plain": (("pdftex", "wrap-plain"), ("pdfcsplain", "wrap-plain")),
    "csplain": (("pdfcsplain", "wrap-csplain"),),
    "latex": (("pdflatex", "wrap-latex"), ("lualatex", "wrap-latex")),
}
PDF_TOOLS = ("pdftotext", "pdffonts")

# Fonts by the names that the engines give them: CMBX10, csbx10, LMRoman10-Bold.
BOLD_FONT = re.compile(r"bx|bold", re.IGNORECASE)
ITALIC_FONT = re.compile(r"ti\d|italic", re.IGNORECASE)


class Failures:
    def __init__(self):
        self.messages = []

    def add(self, what, message):
        self.messages.append(f"{what}: {message}")

    def report(self):
        for message in self.messages:
            print("FAIL", message)
        return 1 if self.messages else 0


def load_script(path, name):
    # No bytecode cache in the source tree.
    sys.dont_write_bytecode = True
    loader_entry = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(loader_entry)
    loader_entry.loader.exec_module(module)
    return module


# --- structure ---


def read_table(path):
    """The entries of a table file as byte strings, and the values above 255."""
    with open(path, "rb") as table:
        lines = table.read().split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    entries, too_big = [], []
    for line in lines:
        values = [int(token) for token in line.split()]
        too_big += [value for value in values if value > 255]
        entries.append(bytes(value & 0xFF for value in values))
    return entries, too_big


def brace_depths(text):
    """The running depth of the braces that TeX groups with (not \\{ or \\})."""
    depth, lowest = 0, 0
    for index, character in enumerate(text):
        if index > 0 and text[index - 1] == "\\":
            continue
        if character == "{":
            depth += 1
        elif character == "}":
            depth -= 1
            lowest = min(lowest, depth)
    return depth, lowest


def check_entry_braces(name, entries, failures):
    for code in range(256):
        entry = entries[code].decode("utf-8", "replace")
        if code in ATTRIBUTE_CODES:
            closing = entries[256 + code].decode("utf-8", "replace")
            depth, lowest = brace_depths(entry + closing)
            if depth != 0 or lowest < 0 or brace_depths(entry)[1] < 0:
                failures.add(name, f"attribute {code}: {entry!r} ... {closing!r} do not pair")
            if bool(entry) != bool(closing):
                failures.add(name, f"attribute {code} has only one of its two strings")
        elif brace_depths(entry) != (0, 0):
            failures.add(name, f"entry {code} {entry!r} has unbalanced braces")


def check_table(tables_dir, code_page, flavour, letters, failures):
    name = f"{code_page}-{flavour}"
    entries, too_big = read_table(os.path.join(tables_dir, name + ".tab"))
    if len(entries) != ENTRY_COUNT:
        failures.add(name, f"{len(entries)} entries instead of {ENTRY_COUNT}")
        return
    if too_big:
        failures.add(name, f"values above 255: {too_big[:5]}")
    long_entries = [code for code, entry in enumerate(entries) if len(entry) > MAX_ENTRY_LENGTH]
    if long_entries:
        failures.add(name, f"entries longer than {MAX_ENTRY_LENGTH} bytes: {long_entries}")
    # A hard line end (CR LF) makes an empty line, a soft one a line end. The
    # converter writes the end marker's entry where a document ends inside a
    # look-ahead, so it must write nothing.
    expected_entries = {10: b"\r\n", 13: b"\r\n", 9: b" ", SOFT_LINE_END_MARK: b"",
                        HARD_SPACE: b"~", 0x1A: b""}
    for code, expected in expected_entries.items():
        if entries[code] != expected:
            failures.add(name, f"entry {code} is {entries[code]!r}, not {expected!r}")
    if flavour == "plain" and any(byte > 127 for entry in entries for byte in entry):
        failures.add(name, "writes bytes above 127")
    for letter, byte in letters.items():
        utf8 = letter.encode("utf-8")
        if flavour != "plain" and entries[byte] != utf8:
            failures.add(name, f"{letter} (byte {byte:#x}) writes {entries[byte]!r}")
        elif not entries[byte]:
            failures.add(name, f"{letter} (byte {byte:#x}) writes nothing")
    check_entry_braces(name, entries, failures)


def compare_folders(what, expected_dir, actual_dir, names, failures):
    for name in names:
        with open(os.path.join(expected_dir, name), "rb") as expected:
            with open(os.path.join(actual_dir, name), "rb") as actual:
                if expected.read() != actual.read():
                    failures.add(what, f"{name} is not what the script writes; run the script")


def check_conversions(morvalik, tables_dir, examples, scratch, failures):
    """The converted samples are ASCII (plain) or UTF-8 (the others), and the
    formatting hyphens of the letters arrive as discretionary hyphens."""
    for code_page in CODE_PAGES:
        for sample in SAMPLES:
            for flavour in FLAVOURS:
                name = f"{sample}-{code_page} with {code_page}-{flavour}"
                output = os.path.join(scratch, f"{sample}-{code_page}-{flavour}.tex")
                status = convert(morvalik, os.path.join(examples, f"{sample}-{code_page}.602"),
                                 os.path.join(tables_dir, f"{code_page}-{flavour}.tab"), output)
                if status != 0:
                    failures.add(name, f"morvalik ended with {status}")
                    continue
                with open(output, "rb") as converted:
                    data = converted.read()
                try:
                    data.decode("ascii" if flavour == "plain" else "utf-8")
                except UnicodeDecodeError as error:
                    failures.add(name, f"the output is not {error.encoding}: {error}")
                if sample != "charset" and b"\\-" not in data:
                    failures.add(name, "the output has no discretionary hyphen")


def run_structure(morvalik, tables_dir, source_dir):
    failures = Failures()
    examples = os.path.join(source_dir, "examples")
    samples = load_script(os.path.join(examples, "make_samples.py"), "samples")
    for code_page in CODE_PAGES:
        for flavour in FLAVOURS:
            check_table(tables_dir, code_page, flavour, samples.letter_codes(code_page), failures)
    with tempfile.TemporaryDirectory() as scratch:
        check_conversions(morvalik, tables_dir, examples, scratch, failures)
        pieces_dir = os.path.join(scratch, "pieces")
        samples_dir = os.path.join(scratch, "samples")
        os.mkdir(pieces_dir)
        os.mkdir(samples_dir)
        subprocess.run([sys.executable, os.path.join(source_dir, "tables", "make_pieces.py"),
                        pieces_dir], check=True)
        subprocess.run([sys.executable, os.path.join(source_dir, "examples", "make_samples.py"),
                        samples_dir], check=True)
        compare_folders("tables/make_pieces.py", os.path.join(source_dir, "tables"), pieces_dir,
                        sorted(os.listdir(pieces_dir)), failures)
        compare_folders("examples/make_samples.py", os.path.join(source_dir, "examples"),
                        samples_dir, sorted(os.listdir(samples_dir)), failures)
    return failures.report()


# --- typeset ---

# TeX builds some characters from pieces that the PDF text shows as such:
# accents as combining marks (after a dotless i), ligatures, typographic quotes.
LIGATURES = {"ﬀ": "ff", "ﬁ": "fi", "ﬂ": "fl", "ﬃ": "ffi", "ﬄ": "ffl"}
QUOTES = str.maketrans({"‘": "'", "’": "'", "`": "'", "“": '"', "”": '"', "„": '"'})


def words_of(text):
    text = re.sub("ı(?=[\u0300-\u036f])", "i", text)
    text = unicodedata.normalize("NFC", text)
    for ligature, letters in LIGATURES.items():
        text = text.replace(ligature, letters)
    return text.translate(QUOTES).split()


def word_difference(expected, actual):
    """A short account of where two word lists part, or None if they match."""
    if expected == actual:
        return None
    matcher = difflib.SequenceMatcher(a=expected, b=actual, autojunk=False)
    for tag, a_start, a_end, b_start, b_end in matcher.get_opcodes():
        if tag != "equal":
            context = " ".join(expected[max(0, a_start - 3):a_start])
            return (f"after '{context}': expected {expected[a_start:a_end][:8]}, "
                    f"typeset {actual[b_start:b_end][:8]}")
    return None


def missing_in_order(expected, actual):
    """The first expected word that the actual words lack, in order, or None."""
    position = 0
    for index, word in enumerate(expected):
        try:
            position = actual.index(word, position) + 1
        except ValueError:
            context = " ".join(expected[max(0, index - 3):index])
            return f"'{word}' is missing after '{context}'"
    return None


def tex_command(engine, wrapper, document):
    # The test forbids line breaks at hyphens, so that every word of the PDF
    # text is whole and a hyphen in it is the document's own; the discretionary
    # hyphens that the converter writes must still join their words. Page
    # numbers are no part of the document's text either.
    settings = "\\hyphenpenalty=10000 \\exhyphenpenalty=10000 "
    if wrapper == "wrap-latex":
        start = settings + "\\AtBeginDocument{\\pagestyle{empty}}"
        wrap = "\\input{wrap-latex}"
    else:
        start = settings + "\\nopagenumbers "
        wrap = f"\\input {wrapper}"
    return [engine, "-halt-on-error", "-interaction=nonstopmode", "-jobname=typeset",
            f"{start}\\def\\convertedfile{{{document}}}{wrap}"]


def tex_errors(log_path):
    """The error lines of a TeX log, with the line each one points at."""
    try:
        with open(log_path, encoding="utf-8", errors="replace") as log:
            lines = log.read().splitlines()
    except FileNotFoundError:
        return ["no log"]
    errors = []
    for index, line in enumerate(lines):
        if line.startswith("!") or "Missing character" in line or "unknown UTF-8 code" in line:
            errors.append(" | ".join(lines[index:index + 3]))
    return errors


def typeset_job(job, environment):
    """Runs one TeX engine on one converted document; returns failure texts."""
    folder, engine, wrapper, sample, expected_path = job
    problems = []
    result = subprocess.run(tex_command(engine, wrapper, "document.tex"), cwd=folder,
                            env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=120)
    errors = tex_errors(os.path.join(folder, "typeset.log"))
    if result.returncode != 0 or errors:
        return [f"{engine} ended with {result.returncode}: " + "; ".join(errors[:3])]
    pdf = os.path.join(folder, "typeset.pdf")
    text = subprocess.run(["pdftotext", "-raw", "-enc", "UTF-8", pdf, "-"], check=True,
                          stdout=subprocess.PIPE).stdout.decode("utf-8")
    with open(expected_path, encoding="utf-8") as expected_file:
        expected = words_of(expected_file.read())
    actual = words_of(text)
    if sample == "charset":
        difference = missing_in_order(expected, actual)
    else:
        difference = word_difference(expected, actual)
    if difference:
        problems.append(f"{engine}: text differs {difference}")
    if sample != "charset":
        fonts = subprocess.run(["pdffonts", pdf], check=True,
                               stdout=subprocess.PIPE).stdout.decode("utf-8", "replace")
        names = [line.split()[0] for line in fonts.splitlines()[2:] if line.strip()]
        for kind, pattern in (("bold", BOLD_FONT), ("italic", ITALIC_FONT)):
            if not any(pattern.search(name) for name in names):
                problems.append(f"{engine}: no {kind} font among {names}")
    return problems


def convert(morvalik, document, table, output):
    result = subprocess.run([morvalik, document, output, table], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return result.returncode


def missing_tools():
    tools = {engine for engines in ENGINES.values() for engine, _ in engines}
    return sorted(tool for tool in tools | set(PDF_TOOLS) if shutil.which(tool) is None)


def run_typeset(morvalik, tables_dir, source_dir):
    missing = missing_tools()
    if missing:
        message = "TeX or the PDF tools are not installed: " + ", ".join(missing)
        if os.environ.get("CI") == "true":
            print("FAIL", message)
            return 1
        print("SKIPPED", message)
        return SKIPPED
    failures = Failures()
    examples = os.path.join(source_dir, "examples")
    environment = dict(os.environ, TEXINPUTS=examples + os.pathsep)
    with tempfile.TemporaryDirectory() as scratch:
        jobs, names = [], []
        for code_page in CODE_PAGES:
            for sample in SAMPLES:
                document = os.path.join(examples, f"{sample}-{code_page}.602")
                expected = os.path.join(examples, f"{sample}-{code_page}.expected.txt")
                for flavour in FLAVOURS:
                    table = os.path.join(tables_dir, f"{code_page}-{flavour}.tab")
                    for engine, wrapper in ENGINES[flavour]:
                        name = f"{sample}-{code_page} with {code_page}-{flavour}"
                        folder = os.path.join(scratch, f"{sample}-{code_page}-{flavour}-{engine}")
                        os.mkdir(folder)
                        status = convert(morvalik, document, table,
                                         os.path.join(folder, "document.tex"))
                        if status != 0:
                            failures.add(name, f"morvalik ended with {status}")
                            continue
                        jobs.append((folder, engine, wrapper, sample, expected))
                        names.append(name)
        # lualatex may build its font cache on its first run: let one run alone.
        first = next((index for index, job in enumerate(jobs) if job[1] == "lualatex"), 0)
        results = {first: typeset_job(jobs[first], environment)} if jobs else {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            futures = {pool.submit(typeset_job, job, environment): index
                       for index, job in enumerate(jobs) if index != first}
            for future in concurrent.futures.as_completed(futures):
                results[futures[future]] = future.result()
        for index in sorted(results):
            for problem in results[index]:
                failures.add(names[index], problem)
        print(f"typeset {len(jobs)} documents")
    return failures.report()


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("structure", "typeset"):
        print(__doc__)
        return 2
    mode, morvalik, tables_dir, source_dir = sys.argv[1:]
    if mode == "structure":
        return run_structure(morvalik, tables_dir, source_dir)
    return run_typeset(morvalik, tables_dir, source_dir)


if __name__ == "__main__":
    sys.exit(main())
