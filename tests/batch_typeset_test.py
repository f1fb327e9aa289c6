#!/usr/bin/env python3
"""The end-to-end test of morvalik-batch --pdf.

    batch_typeset_test.py MORVALIK_BATCH SOURCE_DIR

For each flavour, morvalik-batch converts and typesets the sample documents
(all three code pages, below a folder whose name has a space) into an output
folder; every PDF's text must be the sample's expected text, and nothing may
be left in the temporary folder. Where TeX or the PDF tools are missing the
test is skipped (exit status 77), unless CI is "true", where that is a
failure.
"""
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
FLAVOURS = ("latex", "csplain", "plain")
ENGINES = ("pdflatex", "pdfcsplain")
TOOLS = ENGINES + ("pdftotext",)
PAGE_NUMBER = re.compile(r"\d+")


def load_tables_test(source_dir):
    """The prepared tables' test, for its comparison of words."""
    sys.dont_write_bytecode = True
    path = os.path.join(source_dir, "tests", "tables_test.py")
    loader_entry = importlib.util.spec_from_file_location("tables_test", path)
    module = importlib.util.module_from_spec(loader_entry)
    loader_entry.loader.exec_module(module)
    return module


def pdf_words(pdf, expected, words_of):
    """The words of the PDF's text without page numbers, with the words that
    TeX broke at a line end joined again where the expected text has them
    whole."""
    text = subprocess.run(["pdftotext", "-raw", "-enc", "UTF-8", pdf, "-"], check=True,
                          stdout=subprocess.PIPE).stdout.decode("utf-8")
    lines = []
    for page_number, page in enumerate(text.split("\f"), start=1):
        page_lines = [line for line in page.splitlines() if line.strip()]
        if page_lines and page_lines[-1].strip() == str(page_number):
            page_lines.pop()
        lines += [words_of(line) for line in page_lines]
    known = set(expected)
    words = []
    for line in lines:
        if words and line and words[-1].endswith("-") and words[-1][:-1] + line[0] in known:
            words[-1] = words[-1][:-1] + line[0]
            line = line[1:]
        words += line
    return words


def check_flavour(batch, flavour, examples, scratch, tables_test, failures):
    archive = os.path.join(scratch, "samples", "from the 1990s")
    output = os.path.join(scratch, "out-" + flavour)
    temporary = os.path.join(scratch, "tmp-" + flavour)
    os.makedirs(temporary)
    environment = dict(os.environ, TMPDIR=temporary)
    result = subprocess.run([batch, "--pdf", "--flavour=" + flavour, "--output=" + output,
                             os.path.join(scratch, "samples")],
                            env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=600)
    errors = result.stderr.decode("utf-8", "replace")
    samples = sorted(name for name in os.listdir(archive) if name.endswith(".602"))
    summary = f"{len(samples)} documents: {len(samples)} converted, 0 skipped, 0 failed\n"
    # Before the summary, the documents whose TeX log tells of overfull or
    # underfull boxes, one a line (pdf_archive_test.py tests those lines).
    boxes = re.sub(r"(?m)^.*\.602: \d+ overfull, \d+ underfull boxes\n", "", errors)
    if result.returncode != 0 or boxes != summary:
        failures.append(f"{flavour}: morvalik-batch ended with {result.returncode}: {errors}")
        return
    if os.listdir(temporary):
        failures.append(f"{flavour}: left {os.listdir(temporary)} in the temporary folder")
    for name in samples:
        stem = name[:-4]
        pdf = os.path.join(output, "samples", "from the 1990s", stem + ".pdf")
        expected = tables_test.sample_words(examples, stem)
        actual = pdf_words(pdf, expected, lambda line: tables_test.normal_text(line).split())
        if stem.startswith("charset"):
            difference = tables_test.missing_in_order(expected, actual)
        else:
            difference = tables_test.word_difference(expected, actual)
        if difference:
            failures.append(f"{flavour}: {stem}: text differs {difference}")


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    batch, source_dir = sys.argv[1:]
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        message = "TeX or the PDF tools are not installed: " + ", ".join(missing)
        if os.environ.get("CI") == "true":
            print("FAIL", message)
            return 1
        print("SKIPPED", message)
        return SKIPPED
    examples = os.path.join(source_dir, "examples")
    tables_test = load_tables_test(source_dir)
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        archive = os.path.join(scratch, "samples", "from the 1990s")
        os.makedirs(archive)
        for name in os.listdir(examples):
            if name.endswith(".602"):
                shutil.copy(os.path.join(examples, name), archive)
        for flavour in FLAVOURS:
            check_flavour(batch, flavour, examples, scratch, tables_test, failures)
    for failure in failures:
        print("FAIL", failure)
    print(f"typeset the samples in {len(FLAVOURS)} flavours")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
