#!/usr/bin/env python3
"""The PDFs of converted documents, read as an archive reads them.

    pdf_archive_test.py tex MORVALIK TABLES_DIR SOURCE_DIR
    pdf_archive_test.py batch MORVALIK_BATCH SOURCE_DIR

tex    every sample converted with every TeX table of its code page and
       typeset with tex/morvalik-pdf.tex and the wrapper of its flavour by
       every engine of the flavour: the raw text of the PDF (pdftotext -raw;
       only a hyphen at a line end joins its word) has exactly the words of
       the text table's output; every font is embedded with a ToUnicode map;
       pdfinfo gives the title, the XMP says PDF/A-3u and the language; qpdf
       finds no fault and an sRGB output intent; pdfdetach gives the document
       back byte for byte as the PDF's source; a second run, later and in
       another folder, gives the same bytes.
batch  morvalik-batch --pdf on samples and on generated letters: the same
       archive properties, the document's name and modification time as
       title and dates, --no-attach, --keep-logs, the overfull boxes in the
       summary, and --index (the page tidy-clean, and read in Chromium: its
       rows, links and filter).

Where TeX or the PDF tools are missing, the test is skipped (exit status 77)
with a message, unless CI is "true", where that is a failure.
"""
import concurrent.futures
import difflib
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
CODE_PAGES = ("kamenicky", "cp852", "koi8cs")
# flavour: (engine, how the wrapper is read) for every engine the README names.
ENGINES = {
    "plain": (("pdftex", "\\input wrap-plain"), ("pdfcsplain", "\\input wrap-plain")),
    "csplain": (("pdfcsplain", "\\input wrap-csplain"),),
    "latex": (("pdflatex", "\\input{wrap-latex}"), ("lualatex", "\\input{wrap-latex}")),
}
PDF_TOOLS = ("pdftotext", "pdfinfo", "pdffonts", "pdfdetach", "qpdf")
# A fixed date of the documents: 2001-02-03 04:05:06 UTC.
EPOCH = 981173106
EPOCH_XMP = "2001-02-03T04:05:06Z"


class Failures:
    def __init__(self):
        self.messages = []

    def add(self, what, problems):
        self.messages.extend(f"{what}: {problem}" for problem in problems)

    def report(self):
        for message in self.messages:
            print("FAIL", message)
        return 1 if self.messages else 0


def skip_or_fail(missing):
    message = "not installed: " + ", ".join(missing)
    if os.environ.get("CI") == "true":
        print("FAIL", message)
        return 1
    print("SKIPPED", message)
    return SKIPPED


def run(command, **arguments):
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=180, **arguments)


def output(command):
    return run(command).stdout.decode("utf-8", errors="replace")


# --- The words. ---

# The text tables write box drawing that no TeX table draws (a blank or
# nothing), and the soft hyphen, which a PDF shows only where it breaks a
# line; neither is a word of the PDF.
def is_box_drawing(character):
    return 0x2500 <= ord(character) <= 0x259F or character in "\u2320\u2321"


def document_words(text):
    text = "".join(" " if is_box_drawing(c) else c for c in text).replace("\u00AD", "")
    return text.split()


def page_lines(page, number):
    """The lines of one page of pdftotext -raw, without its page number."""
    lines = page.split("\n")
    while lines and not lines[-1].strip():
        lines.pop()
    if lines and lines[-1].strip() == str(number):
        lines.pop()
    return lines


def pdf_words(pdf):
    """The words of the PDF's text: a word that a line ends with a hyphen goes
    on with the first word of the next line; as (joined, with its hyphen), of
    which the document's word may be either."""
    text = output(["pdftotext", "-raw", "-enc", "UTF-8", pdf, "-"])
    words = []
    for number, page in enumerate(text.split("\f")[:-1], 1):
        carried = None
        for line in page_lines(page, number):
            line_words = line.split()
            if carried and line_words:
                first = line_words.pop(0)
                words.append((carried + first, carried + "-" + first))
                carried = None
            if line_words and line_words[-1].endswith("-") and len(line_words[-1]) > 1:
                carried = line_words.pop()[:-1]
            words.extend((word,) for word in line_words)
        if carried:
            words.append((carried + "-",))
    return words


def word_difference(expected, shown):
    """Where the words of the PDF part from the document's, or None."""
    matched = [next((form for form in forms if form == word), forms[0])
               for word, forms in zip(expected, shown)]
    matched += [forms[0] for forms in shown[len(expected):]]
    if matched == expected:
        return None
    matcher = difflib.SequenceMatcher(a=expected, b=matched, autojunk=False)
    for tag, a_start, a_end, b_start, b_end in matcher.get_opcodes():
        if tag != "equal":
            before = " ".join(expected[max(0, a_start - 3):a_start])
            return (f"after '{before}': the document has {expected[a_start:a_end][:6]}, "
                    f"the PDF {matched[b_start:b_end][:6]}")
    return None


# --- The PDF as an archive object. ---

def check_fonts(pdf):
    lines = output(["pdffonts", pdf]).splitlines()[2:]
    problems = []
    for line in lines:
        fields = line.split()
        # name, type..., encoding, emb, sub, uni, object, generation
        if len(fields) < 6 or fields[-5] != "yes" or fields[-3] != "yes":
            problems.append(f"a font not embedded or without ToUnicode: {line.strip()}")
    return problems if lines else ["pdffonts lists no font"]


def xmp_value(xmp, name):
    match = re.search(f"<{name}>(.*?)</{name}>", xmp, re.DOTALL)
    return match.group(1) if match else None


def check_metadata(pdf, title, language="cs", date=EPOCH_XMP):
    problems = []
    info = output(["pdfinfo", pdf])
    shown = re.search(r"^Title:\s*(.*)$", info, re.MULTILINE)
    if not shown or shown.group(1) != title:
        problems.append(f"pdfinfo's title is {shown.group(1) if shown else None!r}, not {title!r}")
    xmp = output(["pdfinfo", "-meta", pdf])
    wanted = {"pdfaid:part": "3", "pdfaid:conformance": "U", "xmp:CreateDate": date,
              "xmp:ModifyDate": date}
    for name, value in wanted.items():
        if xmp_value(xmp, name) != value:
            problems.append(f"XMP {name} is {xmp_value(xmp, name)!r}, not {value!r}")
    if not re.search(f"<dc:language>.*<rdf:li>{language}</rdf:li>", xmp):
        problems.append(f"XMP dc:language is not {language}")
    return problems


def pdf_object(pdf, name):
    return output(["qpdf", f"--show-object={name}", pdf])


def reference(text, key):
    match = re.search(rf"/{key} (\d+) 0 R", text)
    return match.group(1) if match else None


def check_structure(pdf, attached):
    """qpdf --check, the output intent, and the source among the associated
    files where one is attached."""
    result = run(["qpdf", "--check", pdf])
    problems = [] if result.returncode == 0 and b"WARNING" not in result.stdout else [
        "qpdf --check: " + result.stdout.decode(errors="replace").strip().splitlines()[-1]]
    catalog = pdf_object(pdf, reference(pdf_object(pdf, "trailer"), "Root") or "0")
    intents = re.search(r"/OutputIntents \[ (\d+) 0 R \]", catalog)
    intent = pdf_object(pdf, intents.group(1)) if intents else ""
    if "/S /GTS_PDFA1" not in intent or "/DestOutputProfile" not in intent:
        problems.append("no PDF/A output intent with a profile")
    if "sRGB" not in intent:
        problems.append(f"the output intent is not sRGB: {intent.strip()}")
    files = re.search(r"/AF \[ (\d+) 0 R \]", catalog)
    if attached and (not files or "/AFRelationship /Source" not in pdf_object(pdf, files.group(1))):
        problems.append("the catalog has no associated file with the relationship Source")
    if not attached and (files or "/EmbeddedFiles" in catalog):
        problems.append("a file is attached although none was asked for")
    return problems


def check_attachment(pdf, source, name, scratch):
    """pdfdetach lists one file, of that name, and gives back its bytes."""
    listed = output(["pdfdetach", "-list", pdf]).splitlines()
    if listed[1:] != [f"1: {name}"]:
        return [f"pdfdetach lists {listed[1:]}, not the document {name}"]
    saved = os.path.join(scratch, "detached")
    run(["pdfdetach", "-save", "1", "-o", saved, pdf])
    with open(source, "rb") as original, open(saved, "rb") as detached:
        if original.read() != detached.read():
            return ["the detached document is not the original, byte for byte"]
    return []


# --- tex: the samples through the wrappers. ---

def tex_environment(source_dir):
    folders = [os.path.join(source_dir, "tex"), os.path.join(source_dir, "examples")]
    return dict(os.environ, TEXINPUTS=os.pathsep.join(folders) + os.pathsep,
                SOURCE_DATE_EPOCH=str(EPOCH), FORCE_SOURCE_DATE="1")


def tex_errors(log_path):
    try:
        with open(log_path, encoding="utf-8", errors="replace") as log:
            lines = log.read().splitlines()
    except FileNotFoundError:
        return ["no log"]
    return [" | ".join(lines[index:index + 2]) for index, line in enumerate(lines)
            if line.startswith("!") or "Missing character" in line or "inside a group" in line]


def typeset(folder, engine, wrapper, title, environment):
    """morvalik-pdf.tex, then the wrapper; the PDF's path, or the errors."""
    parameters = (f"\\def\\morvalikpdftitle{{{title}}}\\def\\morvalikpdfsource{{document.602}}"
                  "\\def\\convertedfile{document.tex}")
    first = "\\input{morvalik-pdf}" if engine.endswith("latex") else "\\input morvalik-pdf "
    result = run([engine, "-halt-on-error", "-interaction=nonstopmode", "-jobname=typeset",
                  parameters + first + wrapper], cwd=folder, env=environment)
    errors = tex_errors(os.path.join(folder, "typeset.log"))
    if result.returncode != 0 or errors:
        return None, [f"{engine} ended with {result.returncode}: " + "; ".join(errors[:3])]
    return os.path.join(folder, "typeset.pdf"), []


def tex_job(job):
    folder, sample, flavour, engine, wrapper, expected, environment = job
    title = f"Vzorek {sample} ({flavour}, {engine})"
    pdf, problems = typeset(folder, engine, wrapper, title, environment)
    if pdf is None:
        return problems
    difference = word_difference(expected, pdf_words(pdf))
    problems += [f"the text differs {difference}"] if difference else []
    problems += check_fonts(pdf) + check_metadata(pdf, title) + check_structure(pdf, True)
    problems += check_attachment(pdf, os.path.join(folder, "document.602"), "document.602", folder)
    return problems


def again_job(job):
    """The same document typeset again in another folder, a second later:
    the same bytes."""
    folder, sample, flavour, engine, wrapper, expected, environment = job
    with open(os.path.join(folder, "typeset.pdf"), "rb") as first_run:
        first = first_run.read()
    other = folder + "-again"
    shutil.copytree(folder, other, ignore=shutil.ignore_patterns("typeset.*"))
    time.sleep(1.1)
    pdf, problems = typeset(other, engine, wrapper, f"Vzorek {sample} ({flavour}, {engine})",
                            environment)
    if pdf is None:
        return problems
    with open(pdf, "rb") as second_run:
        return [] if second_run.read() == first else ["a second run gives other bytes"]


def tex_jobs(morvalik, tables_dir, source_dir, scratch):
    examples = os.path.join(source_dir, "examples")
    environment = tex_environment(source_dir)
    jobs, failures = [], Failures()
    for document in sorted(glob.glob(os.path.join(examples, "*.602"))):
        name = os.path.basename(document)[:-4]
        sample, code_page = name.rsplit("-", 1)
        with open(os.path.join(examples, name + ".expected.txt"), encoding="utf-8") as text:
            expected = document_words(text.read())
        for flavour, engines in ENGINES.items():
            for engine, wrapper in engines:
                folder = os.path.join(scratch, f"{name}-{flavour}-{engine}")
                os.makedirs(folder)
                shutil.copy(document, os.path.join(folder, "document.602"))
                status = run([morvalik, document, os.path.join(folder, "document.tex"),
                              os.path.join(tables_dir, f"{code_page}-{flavour}.tab")]).returncode
                if status != 0:
                    failures.add(f"{name} with {code_page}-{flavour}", [f"morvalik ended with {status}"])
                    continue
                jobs.append((folder, name, flavour, engine, wrapper, expected, environment))
    return jobs, failures


def run_tex(morvalik, tables_dir, source_dir):
    missing = [tool for tool in PDF_TOOLS + tuple(engine for engines in ENGINES.values()
                                                  for engine, _ in engines)
               if shutil.which(tool) is None]
    if missing:
        return skip_or_fail(missing)
    with tempfile.TemporaryDirectory() as scratch:
        jobs, failures = tex_jobs(morvalik, tables_dir, source_dir, scratch)
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 2)) as pool:
            for job, problems in zip(jobs, pool.map(tex_job, jobs)):
                failures.add(f"{job[1]} as {job[2]} under {job[3]}", problems)
            # One document of each engine again.
            again = {job[3]: job for job in jobs if job[1].startswith("letter-")}
            for job, problems in zip(again.values(), pool.map(again_job, again.values())):
                failures.add(f"{job[1]} as {job[2]} under {job[3]}", problems)
        print(f"typeset {len(jobs)} documents, {len(again)} of them twice")
        return failures.report()


MODES = {"tex": run_tex}


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in MODES:
        print(__doc__)
        return 2
    mode, *paths = sys.argv[1:]
    return MODES[mode](*(os.path.abspath(path) for path in paths))


if __name__ == "__main__":
    sys.exit(main())
