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
import html
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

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

# The text tables write the soft hyphen, which a PDF shows only where it
# breaks a line, and the integral halves ⌠ ⌡, which the TeX tables leave out
# (README, Prepared tables): neither is a word of the PDF.
def document_words(text):
    return text.translate({0xAD: None, 0x2320: " ", 0x2321: " "}).split()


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


# The letters that TeX's fonts join into one glyph, as UTF-16 in hexadecimal.
LIGATURES = {"ff": "00660066", "fi": "00660069", "fl": "0066006C", "ffi": "006600660069",
             "ffl": "00660066006C"}


def check_ligatures(pdf):
    """The fonts' ToUnicode maps give each ligature the letters it joins, as
    PDF/A-3u asks of every glyph: a reader that goes by the map alone copies
    "office" whole."""
    text = run(["qpdf", "--qdf", "--object-streams=disable", pdf, "-"]).stdout.decode("latin-1")
    targets = {target.upper() for target in re.findall(r"<[0-9A-Fa-f]+>\s*<([0-9A-Fa-f]+)>", text)}
    return [f"no ToUnicode entry gives the ligature {letters}"
            for letters, units in LIGATURES.items() if units not in targets]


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


def typeset(folder, engine, wrapper, title, environment, date=""):
    """morvalik-pdf.tex, then the wrapper; the PDF's path, or the errors."""
    parameters = (f"\\def\\morvalikpdftitle{{{title}}}\\def\\morvalikpdfsource{{document.602}}"
                  "\\def\\convertedfile{document.tex}")
    parameters += f"\\def\\morvalikpdfdate{{{date}}}" if date else ""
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
    typed = sample.startswith("typed-")
    # The typed document is dated without a zone, which is UTC.
    date = "D:20010203040506" if typed else ""
    pdf, problems = typeset(folder, engine, wrapper, title, environment, date)
    if pdf is None:
        return problems
    problems += check_ligatures(pdf) if typed else []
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


# Signs that TeX's fonts would join into other characters, italic text set
# against what follows, and the ligatures: each must copy as typed.
TYPED = (b"a--b c---d ,,e <<f>> g!`h ?`i ''j'' ``k`` l'm \x04kurz\x04. \x04dif\x04f "
         b"off fit flat office baffle "
         b"\x13TeX\x13, \x04x\x04' \x04y\x04-z\r\n")


def typed_document(morvalik, tables_dir, scratch):
    """The document of TYPED, and its expected text from the text table."""
    document = os.path.join(scratch, "typed-kamenicky.602")
    with open(document, "wb") as typed:
        typed.write(TYPED)
    expected = document[:-4] + ".expected.txt"
    run([morvalik, document, expected, os.path.join(tables_dir, "kamenicky-text.tab")])
    return document, expected


def tex_jobs(morvalik, tables_dir, source_dir, scratch):
    examples = os.path.join(source_dir, "examples")
    environment = tex_environment(source_dir)
    jobs, failures = [], Failures()
    typed = typed_document(morvalik, tables_dir, scratch)
    for document in sorted(glob.glob(os.path.join(examples, "*.602"))) + [typed[0]]:
        name = os.path.basename(document)[:-4]
        sample, code_page = name.rsplit("-", 1)
        with open(document[:-4] + ".expected.txt", encoding="utf-8") as text:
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


# --- batch: morvalik-batch over an archive. ---

# A line too long for its measure: TeX leaves it overfull.
OVERFULL = b"@CT 0\r\n" + b"1234567890" * 8 + b"\r\n"
# A document of an unknown code page fails, and the index gives the reason.
UNKNOWN = b"@CT 9\r\nNic.\r\n"


def make_archive(source_dir, folder):
    """Samples under names of their own (one with Czech letters and blanks),
    generated letters in folders by year, a document with an overfull line
    and one that fails; every document dated EPOCH. The documents by name."""
    examples = os.path.join(source_dir, "examples")
    os.makedirs(os.path.join(folder, "1994"))
    shutil.copy(os.path.join(examples, "letter-kamenicky.602"), os.path.join(folder, "dopis č. 1.602"))
    shutil.copy(os.path.join(examples, "hard-cp852.602"), os.path.join(folder, "1994", "zpráva.602"))
    shutil.copy(os.path.join(examples, "charset-koi8cs.602"), os.path.join(folder, "1994", "znaky.602"))
    run([sys.executable, os.path.join(source_dir, "bench", "make_archive.py"),
         os.path.join(folder, "dopisy"), "4"])
    for name, content in (("dlouhý.602", OVERFULL), ("chybný.602", UNKNOWN)):
        with open(os.path.join(folder, name), "wb") as document:
            document.write(content)
    documents = sorted(glob.glob(os.path.join(folder, "**", "*.602"), recursive=True))
    for document in documents:
        os.utime(document, (EPOCH, EPOCH))
    return documents


def batch(program, *arguments, cwd):
    result = subprocess.run([program, *arguments], cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    return result.returncode, result.stderr.decode("utf-8", errors="replace")


def output_of(out, document, extension):
    return os.path.join(out, os.path.splitext(document)[0] + extension)


def check_summary(status, errors, documents):
    """Exit status 1 for the failing document; its failure, the overfull
    document with its count, and the summary, in that order."""
    problems = [] if status == 1 else [f"exit status {status}, not 1"]
    total = len(documents)
    lines = errors.splitlines()
    if not lines or lines[-1] != f"{total} documents: {total - 1} converted, 0 skipped, 1 failed":
        problems.append(f"the summary is {lines[-1:]}")
    if not any(line.startswith("morvalik-batch: archive/chybný.602: ") for line in lines):
        problems.append("no failure line for the document of an unknown code page")
    if not re.search(r"(?m)^archive/dlouhý\.602: [1-9]\d* overfull, \d+ underfull boxes$", errors):
        problems.append(f"the overfull document is not listed with its boxes: {errors!r}")
    return problems


def check_batch_pdf(scratch, document, title):
    """The PDF beside the converted document, as an archive reads it."""
    pdf = output_of(os.path.join(scratch, "out"), document, ".pdf")
    source = os.path.join(scratch, document)
    text = output_of(os.path.join(scratch, "out"), document, ".txt")
    with open(text, encoding="utf-8") as converted:
        expected = document_words(converted.read())
    difference = word_difference(expected, pdf_words(pdf))
    problems = [f"the text differs from the text flavour's {difference}"] if difference else []
    problems += check_fonts(pdf) + check_metadata(pdf, title) + check_structure(pdf, True)
    problems += check_attachment(pdf, source, os.path.basename(document), scratch)
    if not os.path.isfile(output_of(os.path.join(scratch, "out"), document, ".log")):
        problems.append("--keep-logs kept no log")
    return problems


def check_again(program, scratch, documents):
    """A second run with --force, later, in another output folder: the same
    PDFs, byte for byte. And --no-attach with --language=sk."""
    time.sleep(1.1)
    os.makedirs(os.path.join(scratch, "again"))
    batch(program, "--pdf", "--force", "--output=again", "archive", cwd=scratch)
    problems = []
    for document in documents:
        first, second = (output_of(os.path.join(scratch, top), document, ".pdf") for top in ("out", "again"))
        if os.path.exists(first) and (not os.path.exists(second) or open(first, "rb").read() != open(second, "rb").read()):
            problems.append(f"{document}: a second run gives other bytes")
    os.makedirs(os.path.join(scratch, "plain"))
    one = "archive/dopis č. 1.602"
    batch(program, "--pdf", "--no-attach", "--language=sk", "--output=plain", one, cwd=scratch)
    pdf = output_of(os.path.join(scratch, "plain"), one, ".pdf")
    problems += check_structure(pdf, False) + check_metadata(pdf, "dopis č. 1", language="sk")
    return problems


def check_foreign_name(program, scratch):
    """A document whose name is not UTF-8, as an old system wrote it: its PDF,
    whose title is the name read in the document's code page (Kamenický)."""
    top = os.fsencode(scratch)
    os.makedirs(os.path.join(top, b"foreign"))
    shutil.copy2(os.path.join(scratch, "archive", "dopis č. 1.602"),
                 os.path.join(top, b"foreign", b"Dopis \x87.602"))
    status, errors = batch(program, "--pdf", "--output=foreign-out", "foreign", cwd=scratch)
    pdf = os.fsdecode(os.path.join(top, b"foreign-out", b"foreign", b"Dopis \x87.pdf"))
    if status != 0 or not os.path.isfile(pdf):
        return [f"exit status {status}, no PDF: {errors.strip()}"]
    return check_metadata(pdf, "Dopis č") + check_structure(pdf, True)


def chromium():
    return next((name for name in ("chromium", "chromium-browser") if shutil.which(name)), None)


def index_rows(page, scratch, fragment=""):
    """The rows of the page as Chromium leaves them after its script ran:
    (shown, class, [cell texts], [link addresses])."""
    command = [chromium(), "--headless", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               f"--user-data-dir={os.path.join(scratch, 'profile')}", "--dump-dom",
               "file://" + urllib.parse.quote(page) + fragment]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    dom = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, timeout=120).stdout.decode("utf-8", "replace")
    body = dom.split("<tbody>", 1)[-1].split("</tbody>", 1)[0]
    rows = []
    for attributes, content in re.findall(r"<tr([^>]*)>(.*?)</tr>", body, re.DOTALL):
        cells = [html.unescape(re.sub("<[^>]+>", "", cell))
                 for cell in re.findall(r"<td[^>]*>(.*?)</td>", content, re.DOTALL)]
        rows.append(("hidden" not in attributes, "failed" in attributes, cells,
                     re.findall(r'<a href="([^"]+)"', content)))
    return rows


def check_rows(rows, scratch, documents):
    """A row for every document, with its folder, title, status, and links to
    its PDF, HTML and text outputs that open."""
    problems = [] if len(rows) == len(documents) else [f"{len(rows)} rows for {len(documents)} documents"]
    for document in documents:
        folder, name = os.path.split(os.path.relpath(document, "."))
        title = os.path.splitext(name)[0]
        row = next((row for row in rows if row[2][:2] == [folder, title]), None)
        if row is None:
            problems.append(f"no row for {document}")
            continue
        shown, failed, cells, links = row
        wanted = ["PDF", "HTML", "text"] if not failed else []
        if cells[5].split() != wanted or failed != ("chybný" in document):
            problems.append(f"the row of {document} has outputs {cells[5]!r}, status {cells[6]!r}")
        if failed and "code page" not in cells[6]:
            problems.append(f"the failed row does not say why: {cells[6]!r}")
        for link in links:
            if not os.path.isfile(os.path.join(scratch, "out", urllib.parse.unquote(link))):
                problems.append(f"the link {link} of {document} opens nothing")
    return problems


def check_index(scratch, documents):
    page = os.path.join(scratch, "out", "index.html")
    if not os.path.isfile(page):
        return ["--index wrote no index.html"]
    tidy = run(["tidy", "-q", "-e", page])
    problems = [] if tidy.returncode == 0 and not tidy.stdout.strip() else [
        "tidy: " + tidy.stdout.decode(errors="replace").strip()]
    problems += check_rows(index_rows(page, scratch), scratch, documents)
    filtered = [row[2][1] for row in index_rows(page, scratch, "#filter=ZNAKY") if row[0]]
    if filtered != ["znaky"]:
        problems.append(f"the filter ZNAKY shows {filtered}")
    sizes = [int(row[2][3]) for row in index_rows(page, scratch, "#sort=size") if row[0]]
    if sizes != sorted(sizes) or len(sizes) != len(documents):
        problems.append(f"sorted by size, the rows have the sizes {sizes}")
    return problems


def check_index_again(program, scratch, documents):
    """Run again over the outputs made, the index lists every document as
    current, with its outputs."""
    batch(program, "--pdf", "--keep-logs", "--index", "--output=out", "archive", cwd=scratch)
    rows = index_rows(os.path.join(scratch, "out", "index.html"), scratch)
    problems = check_rows(rows, scratch, documents)
    statuses = sorted(row[2][6].split(":")[0] for row in rows)
    if statuses != ["current"] * (len(documents) - 1) + ["failed"]:
        problems.append(f"the statuses are {statuses}")
    return problems


def run_batch(program, source_dir):
    missing = [tool for tool in PDF_TOOLS + ("pdflatex", "tidy") if shutil.which(tool) is None]
    missing += [] if chromium() else ["chromium"]
    if missing:
        return skip_or_fail(missing)
    failures = Failures()
    with tempfile.TemporaryDirectory() as scratch:
        documents = [os.path.relpath(name, scratch)
                     for name in make_archive(source_dir, os.path.join(scratch, "archive"))]
        os.makedirs(os.path.join(scratch, "out"))
        status, errors = batch(program, "--pdf", "--keep-logs", "--output=out", "archive", cwd=scratch)
        failures.add("--pdf", check_summary(status, errors, documents))
        batch(program, "--flavour=text", "--output=out", "archive", cwd=scratch)
        batch(program, "--flavour=html", "--index", "--output=out", "archive", cwd=scratch)
        for document in documents:
            if "chybný" not in document:
                title = os.path.splitext(os.path.basename(document))[0]
                failures.add(document, check_batch_pdf(scratch, document, title))
        failures.add("again", check_again(program, scratch, documents))
        failures.add("a name that is not UTF-8", check_foreign_name(program, scratch))
        failures.add("index.html", check_index(scratch, documents))
        failures.add("index.html over what was made", check_index_again(program, scratch, documents))
        print(f"converted {len(documents)} documents")
    return failures.report()


MODES = {"tex": run_tex, "batch": run_batch}


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in MODES:
        print(__doc__)
        return 2
    mode, *paths = sys.argv[1:]
    return MODES[mode](*(os.path.abspath(path) for path in paths))


if __name__ == "__main__":
    sys.exit(main())
