#!/usr/bin/env python3
"""The PDFs of morvalik-batch --pdf read by several PDF readers, in every
flavour and engine and both layouts: each reader reads the words and blanks
of the text flavour.

    pdf_readers_test.py MORVALIK_BATCH SOURCE_DIR

The readers: Poppler's pdftotext and MuPDF's mutool (draw -F txt). MuPDF
ignores /ActualText: it reads what each glyph's own Unicode mapping says, so
that a sign drawn from a stand-in glyph or a letter built from an accent and
a base reads wrong there even where pdftotext reads it right. Ghostscript's
txtwrite device, where it is installed, is read too and its counts printed,
but it fails nothing: it finds blanks by the gaps between glyphs, and joins
a few words where its gap is too narrow (√ and the raised ⁿ after it, the
ogonek alone under pdflatex, a few blanks of the letter); and it sets a
raised or lowered word (an index) on a line of its own.

Ghostscript reads a range of a ToUnicode map (beginbfrange) whose
characters lie beyond U+00FF as other characters: every ToUnicode map of
every PDF is checked to hold no such range (tex/morvalik-pdf.tex gives each
such character an entry of its own).

The archive: for each code page a document of every printable byte, each
byte a word of its own (a blank between bytes), upright, italic, bold and
bold italic; and the samples letter and hard, whose words, blanks and runs
of blanks are a document's.

What is compared, and what is normalised on both sides: the words, split at
every run of blanks and line ends (a reader lays the lines out in its own
way: how many blanks it puts where a run of the document's blanks stands,
and where a line ends, are its own; that a blank stands between two words is
the document's). A word that a line of the PDF ends with a hyphen goes on
with the first word of the next line (TeX hyphenates the document layout).
The page number that ends a page is not a word of the document. The text
flavour's soft hyphens are dropped, and its ⌠ ⌡ are blanks: the TeX tables
leave both out (README, Prepared tables).

Where TeX or a reader is missing, the test is skipped (exit status 77),
unless CI is "true", where that is a failure.
"""
import difflib
import glob
import os
import shutil
import subprocess
import sys
import re
import tempfile
import zlib

SKIPPED = 77
PAIRS = (("latex", "pdflatex"), ("latex", "lualatex"), ("csplain", "pdfcsplain"),
         ("plain", "pdfcsplain"), ("plain", "pdftex"))
LAYOUTS = ("document", "typewriter")
ENGINES = ("pdflatex", "lualatex", "pdfcsplain", "pdftex")
CODE_PAGES = ("kamenicky", "cp852", "koi8cs")  # as @CT 0, 1, 2 names them
SAMPLES = ("letter-cp852", "hard-kamenicky")


def every_byte(number):
    """The printable bytes of code page NUMBER, each a word, in the four
    shapes: the attribute codes 2 (bold) and 4 (italic) around each line.
    (0x8D marks a soft line end; 0xFE is a hard space, a blank.)"""
    text = [bytes([byte]) for byte in range(0x21, 0x100) if byte not in (0x40, 0x8D, 0xFE)]
    lines = [b"@CT %d" % number]
    for start, end in ((b"", b""), (b"\x04", b"\x04"), (b"\x02", b"\x02"),
                       (b"\x02\x04", b"\x04\x02")):
        lines += [start + b" ".join(text[at:at + 24]) + end for at in range(0, len(text), 24)]
    return b"\r\n".join(lines) + b"\r\n"


def make_archive(source_dir, folder):
    os.makedirs(folder)
    for number, code_page in enumerate(CODE_PAGES):
        with open(os.path.join(folder, f"bytes-{code_page}.602"), "wb") as document:
            document.write(every_byte(number))
    for sample in SAMPLES:
        shutil.copy(os.path.join(source_dir, "examples", sample + ".602"), folder)


# --- The readers: the text of each page. ---

def run(command):
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=300)


def pages_from_files(scratch, pattern):
    """The texts of the files a reader wrote, one a page, in page order."""
    names = glob.glob(os.path.join(scratch, pattern.replace("%d", "*")))
    names.sort(key=lambda name: int(name[len(os.path.join(scratch, pattern.split("%d")[0])):]
                                    .split(".")[0]))
    pages = []
    for name in names:
        with open(name, "rb") as page:
            pages.append(page.read().decode("utf-8", "replace"))
        os.unlink(name)
    return pages


def read_pdftotext(pdf, scratch):
    text = run(["pdftotext", "-raw", "-enc", "UTF-8", pdf, "-"]).stdout
    return text.decode("utf-8", "replace").split("\f")[:-1]


def read_mutool(pdf, scratch):
    run(["mutool", "draw", "-q", "-F", "txt", "-o", os.path.join(scratch, "mutool-%d.txt"), pdf])
    return pages_from_files(scratch, "mutool-%d.txt")


def read_ghostscript(pdf, scratch):
    run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=txtwrite",
         "-sOutputFile=" + os.path.join(scratch, "gs-%d.txt"), pdf])
    return pages_from_files(scratch, "gs-%d.txt")


READERS = {"pdftotext": ("pdftotext", read_pdftotext), "mutool": ("mutool", read_mutool)}
# Read and counted, but no failure.
INFORMATIVE = {"ghostscript": ("gs", read_ghostscript)}


# --- The fonts' ToUnicode maps. ---

def wide_ranges(pdf):
    """The ranges of the PDF's ToUnicode maps whose characters lie beyond
    U+00FF (or are given as an array): the ones Ghostscript misreads."""
    with open(pdf, "rb") as file:
        data = file.read()
    found = []
    for match in re.finditer(rb"<<((?:[^<>]|<[^<>]*>)*)>>\s*stream\r?\n", data):
        length = re.search(rb"/Length (\d+)", match.group(1))
        if not length:
            continue
        body = data[match.end():match.end() + int(length.group(1))]
        if b"/FlateDecode" in match.group(1):
            try:
                body = zlib.decompress(body)
            except zlib.error:
                continue
        for block in re.findall(rb"beginbfrange(.*?)endbfrange", body, re.S):
            for first, last, target in re.findall(
                    rb"<([0-9A-Fa-f]+)>\s*<([0-9A-Fa-f]+)>\s*(<[0-9A-Fa-f]+>|\[[^\]]*\])", block):
                if target.startswith(b"[") or int(target[1:-1], 16) > 0xFF:
                    found.append(f"<{first.decode()}> <{last.decode()}> {target.decode()}")
    return found


# --- Words. ---

def document_words(text):
    return text.translate({0xAD: None, 0x2320: " ", 0x2321: " "}).split()


def pdf_words(pages):
    """The words of the pages, each a tuple of the forms the document's word
    may have: a word a line ends with a hyphen joins the next line's first,
    with or without its hyphen."""
    words = []
    for number, page in enumerate(pages, 1):
        lines = [line.split() for line in page.split("\n")]
        lines = [line for line in lines if line]
        if lines and lines[-1] == [str(number)]:
            lines.pop()
        carried = None
        for line in lines:
            if carried:
                first = line.pop(0)
                words.append((carried + first, carried + "-" + first))
                carried = None
            if line and line[-1].endswith("-") and len(line[-1]) > 1:
                carried = line.pop()[:-1]
            words.extend((word,) for word in line)
        if carried:
            words.append((carried + "-",))
    return words


def differences(expected, shown):
    """How many words of the document the reader reads otherwise, and the
    first few of them (the document's, the reader's)."""
    matched = [next((form for form in forms if form == word), forms[0])
               for word, forms in zip(expected, shown)]
    matched += [forms[0] for forms in shown[len(expected):]]
    count, examples = 0, []
    matcher = difflib.SequenceMatcher(a=expected, b=matched, autojunk=False)
    for tag, a_start, a_end, b_start, b_end in matcher.get_opcodes():
        if tag != "equal":
            count += max(a_end - a_start, b_end - b_start)
            examples.append((" ".join(expected[a_start:a_end][:4]),
                             " ".join(matched[b_start:b_end][:4])))
    return count, examples[:6]


# --- The runs. ---

def batch(program, scratch, *arguments):
    return subprocess.run([program, "--force", *arguments, "archive"], cwd=scratch,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=900)


def check_pair(program, scratch, flavour, engine, layout, counts):
    folder = f"out-{flavour}-{engine}-{layout}"
    result = batch(program, scratch, "--pdf", f"--flavour={flavour}", f"--engine={engine}",
                   f"--layout={layout}", f"--output={folder}")
    if result.returncode != 0:
        return [f"morvalik-batch ended with {result.returncode}: "
                + result.stderr.decode("utf-8", "replace").strip()]
    problems = []
    for text_file in sorted(glob.glob(os.path.join(scratch, "text", "archive", "*.txt"))):
        stem = os.path.basename(text_file)[:-4]
        with open(text_file, encoding="utf-8") as text:
            expected = document_words(text.read())
        pdf = os.path.join(scratch, folder, "archive", stem + ".pdf")
        ranges = wide_ranges(pdf)
        if ranges:
            problems.append(f"{stem}: {len(ranges)} ToUnicode ranges beyond U+00FF, as "
                            + ", ".join(ranges[:4]))
        for reader, (tool, read) in {**READERS, **INFORMATIVE}.items():
            if shutil.which(tool) is None:
                continue
            count, examples = differences(expected, pdf_words(read(pdf, scratch)))
            counts[(flavour, engine, layout, reader)] = (
                counts.get((flavour, engine, layout, reader), 0) + count)
            if count and reader in READERS:
                shown = "; ".join(f"{document!r} as {pdf!r}" for document, pdf in examples)
                problems.append(f"{stem}: {reader} reads {count} words otherwise: {shown}")
    return problems


def print_counts(counts):
    """The words each reader reads otherwise, by pair and layout."""
    readers = [*READERS, *INFORMATIVE]
    print("words read otherwise, all documents:", ", ".join(readers))
    for flavour, engine in PAIRS:
        for layout in LAYOUTS:
            print(f"  {flavour}+{engine} {layout}:",
                  " ".join(str(counts.get((flavour, engine, layout, reader), "-"))
                           for reader in readers))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    program, source_dir = (os.path.abspath(path) for path in sys.argv[1:])
    missing = [tool for tool in ENGINES + tuple(tool for tool, _ in READERS.values())
               if shutil.which(tool) is None]
    if missing:
        message = "not installed: " + ", ".join(missing)
        if os.environ.get("CI") == "true":
            print("FAIL", message)
            return 1
        print("SKIPPED", message)
        return SKIPPED
    failures, counts = [], {}
    with tempfile.TemporaryDirectory() as scratch:
        make_archive(source_dir, os.path.join(scratch, "archive"))
        batch(program, scratch, "--flavour=text", "--output=text")
        for flavour, engine in PAIRS:
            for layout in LAYOUTS:
                failures += [f"{flavour}, {engine}, {layout}: {problem}" for problem in
                             check_pair(program, scratch, flavour, engine, layout, counts)]
    for failure in failures:
        print("FAIL", failure)
    print_counts(counts)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
