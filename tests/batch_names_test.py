#!/usr/bin/env python3
"""Names and code pages as an archive has them, through morvalik-batch:

    batch_names_test.py MORVALIK_BATCH SOURCE_DIR

A document named in CP852 bytes gets its name in Czech letters as the PDF's
title (pdfinfo), as the attachment's Unicode name (pdfdetach -list) with the
original bytes kept as its file name, and as the HTML page's title; a
document without @CT gets the code page its letters read as Czech in (-n
says so, and the text comes out right); a UTF-8 document is refused with the
option that converts it. Exit status 77 (skipped) without pdflatex, pdfinfo
or pdfdetach.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

NAME = "Příloha 1 - žádost"
CP852_NAME = NAME.encode("cp852")
UTF8_NOTE = "@CT 0\r\nÚstí nad Labem, žádost o příspěvek na opravu kašny\r\n".encode("utf-8")


def run(program, *arguments, cwd):
    result = subprocess.run([program, *arguments], cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    return result.returncode, result.stdout, result.stderr


def make_archive(examples, folder):
    archive = os.path.join(folder, "archive")
    os.makedirs(archive)
    shutil.copy(os.path.join(examples, "letter-cp852.602"),
                os.path.join(archive.encode(), CP852_NAME + b".602"))
    with open(os.path.join(examples, "letter-cp852.602"), "rb") as letter:
        text = letter.read()
    with open(os.path.join(archive, "bez-hlavicky.602"), "wb") as document:
        document.write(text[text.index(b"\n") + 1:])
    with open(os.path.join(archive, "poznamka.602"), "wb") as document:
        document.write(UTF8_NOTE)
    return archive


def pdf_streams_and_objects(pdf):
    """The PDF's bytes with every Flate stream inflated, so that the
    attachment's file entry shows even inside an object stream."""
    with open(pdf, "rb") as file:
        data = file.read()
    parts = [data]
    for match in re.finditer(rb"stream\r?\n", data):
        try:
            parts.append(zlib.decompressobj().decompress(data[match.end():]))
        except zlib.error:
            pass
    return b"\n".join(parts)


def check_plan(batch, folder, problems):
    status, out, err = run(batch, "-n", "archive", cwd=folder)
    lines = (out + err).decode("utf-8", errors="replace")
    for expected in ("bez-hlavicky.602: code page cp852 (no @CT line; found by its letters)",
                     'poznamka.602: code page none: its text is UTF-8 ("@CT 0")',
                     "poznamka.602: code page none: its text is UTF-8 (\"@CT 0\"); fails: its "
                     "text is UTF-8, which no prepared table reads; --code-page converts it"):
        if expected not in lines:
            problems.append(f"-n does not say {expected!r}:\n{lines}")


def check_pdf(batch, folder, problems):
    status, out, err = run(batch, "--pdf", "archive", cwd=folder)
    errors = err.decode("utf-8", errors="replace")
    if status != 1 or "poznamka.602" not in errors or "--code-page" not in errors:
        problems.append(f"the UTF-8 note is not refused with --code-page (status {status}):\n"
                        f"{errors}")
    pdf = os.path.join(folder.encode(), b"archive", CP852_NAME + b".pdf")
    if not os.path.exists(pdf):
        problems.append(f"no PDF of the CP852 name: {errors}")
        return
    info = subprocess.run(["pdfinfo", pdf], capture_output=True).stdout.decode("utf-8")
    if f"Title:           {NAME}\n" not in info:
        problems.append(f"pdfinfo's title is not {NAME!r}:\n{info}")
    listed = subprocess.run(["pdfdetach", "-list", pdf], capture_output=True).stdout
    if listed.decode("utf-8").splitlines()[1:] != [f"1: {NAME}.602"]:
        problems.append(f"pdfdetach lists {listed!r}")
    entry = re.search(rb"/Type\s*/Filespec\s*/F\s*<([0-9A-Fa-f]*)>", pdf_streams_and_objects(pdf))
    if entry is None or bytes.fromhex(entry.group(1).decode()) != CP852_NAME + b".602":
        problems.append(f"the attachment's file name is not the original bytes: {entry}")
    with open(os.path.join(folder, "archive", "bez-hlavicky.tex"), encoding="utf-8") as tex:
        if "přátel" not in tex.read():
            problems.append("the headerless CP852 letter is not converted as CP852")


def check_page(batch, folder, problems):
    status, out, err = run(batch, "--flavour=html", "archive", cwd=folder)
    page = os.path.join(folder.encode(), b"archive", CP852_NAME + b".html")
    if not os.path.exists(page):
        problems.append(f"no page of the CP852 name: {err!r}")
    else:
        with open(page, encoding="utf-8") as html:
            if f"<title>{NAME}</title>" not in html.read():
                problems.append("the page's title is not the name in Czech letters")
    status, out, err = run(batch, "--flavour=html", "--code-page=kamenicky", "--force",
                           "archive/poznamka.602", cwd=folder)
    if status != 0:
        problems.append(f"--code-page does not convert the UTF-8 note: {err!r}")


def main():
    batch, source_dir = sys.argv[1:3]
    missing = [tool for tool in ("pdflatex", "pdfinfo", "pdfdetach") if shutil.which(tool) is None]
    if missing:
        print(f"skipped: {', '.join(missing)} missing")
        return 77
    failed = 0
    checks = (check_plan, check_pdf, check_page)
    with tempfile.TemporaryDirectory() as folder:
        make_archive(os.path.join(source_dir, "examples"), folder)
        for check in checks:
            problems = []
            check(batch, folder, problems)
            for problem in problems:
                print(f"{check.__name__}: {problem}")
            failed += bool(problems)
    print(f"{len(checks) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
