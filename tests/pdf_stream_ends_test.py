#!/usr/bin/env python3
"""The ends of the streams in the PDFs of morvalik-batch --pdf, in every
flavour and engine pair whose engine is installed and both layouts.

    pdf_stream_ends_test.py MORVALIK_BATCH SOURCE_DIR

The archive: the samples of examples/ and a document of every byte of each
code page, which between them have streams whose compressed data ends with a
CR. Of every PDF:
- it has a classic cross-reference table, which qpdf reads;
- every stream's data, as long as its Length says, is followed by CR LF, or
  by a lone LF after a byte that is no CR, and then `endstream`, so that a
  reader that takes CR LF or LF for the line end before `endstream` counts
  the data as its Length says;
- qpdf --check finds nothing wrong.

Where qpdf or every engine is missing, the test is skipped (exit status
77), unless CI is "true", where that is a failure.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from pdf_readers_test import CODE_PAGES, every_byte
from pdf_rules_test import LAYOUTS, PAIRS

SKIPPED = 77
XREF_ROW = re.compile(rb"(\d{10}) (\d{5}) ([nf])(?: \n| \r|\r\n)")
STREAM = re.compile(rb">>\s*stream(\r\n|\n)")


class Failures:
    def __init__(self):
        self.lines = []

    def add(self, line):
        self.lines.append(line)


def make_archive(source_dir, folder):
    os.makedirs(folder)
    for sample in glob.glob(os.path.join(source_dir, "examples", "*.602")):
        shutil.copy(sample, folder)
    for number, code_page in enumerate(CODE_PAGES):
        with open(os.path.join(folder, f"bytes-{code_page}.602"), "wb") as document:
            document.write(every_byte(number))


def object_offsets(data):
    """Object number to offset, from the one classic table at startxref."""
    table = int(data[data.rindex(b"startxref") + 9:].split()[0])
    if not data.startswith(b"xref", table):
        raise ValueError("no classic cross-reference table at startxref")
    offsets = {}
    at = data.index(b"\n", table) + 1
    while not data.startswith(b"trailer", at):
        first, count = (int(word) for word in data[at:data.index(b"\n", at)].split())
        at = data.index(b"\n", at) + 1
        for number in range(first, first + count):
            row = XREF_ROW.match(data, at)
            if row is None:
                raise ValueError(f"row of object {number} unreadable")
            if row.group(3) == b"n":
                offsets[number] = int(row.group(1))
            at += 20
    return offsets


def lengths(path):
    """Object number to the Length of its stream, as qpdf resolves it."""
    dump = subprocess.run(["qpdf", "--json=2", "--json-key=qpdf", path, "-"],
                          stdout=subprocess.PIPE, check=True).stdout
    objects = json.loads(dump)["qpdf"][1]
    found = {}
    for key, entry in objects.items():
        if key.startswith("obj:") and "stream" in entry:
            length = entry["stream"]["dict"]["/Length"]
            if isinstance(length, str):
                length = objects["obj:" + length]["value"]
            found[int(key[4:].split()[0])] = length
    return found


def check_pdf(path):
    """The problems of the PDF's stream ends, and how many streams end with CR."""
    with open(path, "rb") as pdf:
        data = pdf.read()
    try:
        offsets = object_offsets(data)
    except ValueError as error:
        return [str(error)], 0
    problems = []
    returns = 0
    for number, length in sorted(lengths(path).items()):
        if not data.startswith(f"{number} 0 obj".encode(), offsets[number]):
            problems.append(f"object {number}: the table's offset misses it")
            continue
        start = STREAM.search(data, offsets[number]).end()
        end = start + length
        returns += data[end - 1] == 0x0D
        if data.startswith(b"\r\nendstream", end):
            continue
        if data.startswith(b"\nendstream", end) and data[end - 1] != 0x0D:
            continue
        problems.append(f"object {number}: its data of {length} bytes ends with "
                        f"{data[end - 1]:02X} and is followed by {data[end:end + 11]!r}")
    check = subprocess.run(["qpdf", "--check", path], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
    if check.returncode != 0 or check.stderr:
        problems.append("qpdf --check: " + (check.stdout + check.stderr).decode().strip())
    return problems, returns


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    program, source_dir = (os.path.abspath(path) for path in sys.argv[1:])
    pairs = [pair for pair in PAIRS if shutil.which(pair[1])]
    missing = sorted({engine for _, engine in PAIRS if not shutil.which(engine)})
    missing += [] if shutil.which("qpdf") else ["qpdf"]
    if missing and (os.environ.get("CI") == "true" or not pairs or "qpdf" in missing):
        message = "not installed: " + ", ".join(missing)
        if os.environ.get("CI") == "true":
            print("FAIL", message)
            return 1
        print("SKIPPED", message)
        return SKIPPED
    failures = Failures()
    count = returns = 0
    with tempfile.TemporaryDirectory() as scratch:
        make_archive(source_dir, os.path.join(scratch, "archive"))
        for flavour, engine in pairs:
            for layout in LAYOUTS:
                folder = f"out-{flavour}-{engine}-{layout}"
                result = subprocess.run(
                    [program, "--force", "--pdf", f"--flavour={flavour}", f"--engine={engine}",
                     f"--layout={layout}", f"--output={folder}", "archive"], cwd=scratch,
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    timeout=600)
                if result.returncode != 0:
                    failures.add(f"{folder}: morvalik-batch ended with {result.returncode}: "
                                 + result.stderr.decode("utf-8", "replace").strip())
                    continue
                for path in sorted(glob.glob(os.path.join(scratch, folder, "archive", "*.pdf"))):
                    problems, ended = check_pdf(path)
                    count += 1
                    returns += ended
                    for problem in problems:
                        failures.add(f"{folder}/{os.path.basename(path)}: {problem}")
    for line in failures.lines:
        print("FAIL", line)
    print(f"{count} PDFs of {len(pairs)} flavour and engine pairs, {len(LAYOUTS)} layouts; "
          f"{returns} streams whose data ends with CR"
          + (f"; not installed: {', '.join(missing)}" if missing else ""))
    return 1 if failures.lines else 0


if __name__ == "__main__":
    sys.exit(main())
