#!/usr/bin/env python3
"""Tests of the prepared replacement tables.

    tables_test.py MODE MORVALIK TABLES_DIR SOURCE_DIR

MODE is one of:

structure  the built tables against the rules every prepared table keeps (289
           entries of at most 50 bytes, balanced braces and elements, the
           dot-command strings paired (TeX, HTML) or absent (text), the
           letters of the code page, none of which loses its accent, no TeX
           entry that ends in a control word or holds a blank), the samples
           converted with them, and the committed pieces and samples against
           the scripts that write them.
text       every sample converted with the text table of its code page is its
           expected text, byte for byte; a document's @PA lines are form feeds
           and its other dot lines are dropped.
typeset    every sample converted with every TeX table of its code page and
           typeset through the example wrappers by every engine of its flavour,
           with no TeX error and no group left open: the words of the PDF are
           the document's, each in the series, shape and size the document
           asks for; every hard line end begins a line at the left margin (or
           as far in as the blanks before it), a run of blanks keeps its width,
           empty lines are blank lines, a form feed begins a page, and a heading
           of two lines in a large size has the baselines of its size; the
           letters are csplain's glyphs under csplain and ď ť ľ Ľ have their
           apostrophe form under pdftex; quotes are straight, or Czech when
           asked for. Also the settings that \morvalikinput makes, and the
           package and the macro file inside a group of a document of one's own.
page       generated documents with dot commands through every TeX table and
           engine: page 2 of a report begins at its @PA, the measure holds
           55-75 characters a line and is centred on A4, a date set to the
           right ends at the right margin, a two-line heading keeps its size's
           baselines; over a long document no widow, orphan or line ending in a
           one-letter word, and the first baseline at one height on every page;
           a rule under an underlined word (in the pixels) and none under
           italic; a frame of box drawing in the PDF's text with its strokes
           aligned and joined; every byte inside a superscript typesets; the
           letter in the typewriter layout read back by pdftotext -layout on
           its columns as the text flavour's lines.
html       every sample converted with the html table of its code page, put on
           the page wrapper and read by Chromium: the lines, blanks and words
           are the document's, each inside the elements of its attributes;
           tidy finds nothing in any page, though the switches of a sample
           cross, open an empty attribute or stay on at the end; the report
           prints on two A4 pages, split at its @PA; the wrapper's title is
           the placeholder that the batch fills.

Where TeX, the PDF tools or Chromium are missing, typeset and html are skipped
(exit status 77) with a message, unless CI is "true", where that is a failure.
"""
import concurrent.futures
import difflib
import html
import html.parser
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unicodedata

SKIPPED = 77
ENTRY_COUNT = 289
MAX_ENTRY_LENGTH = 50

# flavour: (engine, wrapper) for each TeX that the flavour promises to work with.
ENGINES = {
    "plain": (("pdftex", "wrap-plain"), ("pdfcsplain", "wrap-plain")),
    "csplain": (("pdfcsplain", "wrap-csplain"),),
    "latex": (("pdflatex", "wrap-latex"), ("lualatex", "wrap-latex")),
}
PDF_TOOLS = ("pdftotext", "pdftohtml")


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


def attribute_codes(header):
    """The codes of the engine's one list, attributeCodes{...} in its header."""
    with open(header, encoding="utf-8") as text:
        match = re.search(r"attributeCodes\{([^}]*)\}", text.read())
    return tuple(int(code) for code in match.group(1).split(","))


# The code pages, flavours and attribute codes come from their one place each:
# the script that writes the tables' pieces and the engine's list of codes.
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PIECES = load_script(os.path.join(SOURCE, "tables", "make_pieces.py"), "pieces")
CODE_PAGES = PIECES.CODE_PAGES
TEX_FLAVOURS = PIECES.TEX_FLAVOURS
FLAVOURS = PIECES.FLAVOURS
ATTRIBUTE_CODES = attribute_codes(os.path.join(SOURCE, "converter", "attribute_codes.h"))


def convert(morvalik, document, table, output):
    result = subprocess.run([morvalik, document, output, table], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return result.returncode


def convert_sample(morvalik, paths, sample, code_page, flavour, output, failures):
    """Converts a sample with a prepared table; False, and a failure, if
    morvalik fails. paths is (examples folder, tables folder)."""
    examples, tables_dir = paths
    status = convert(morvalik, os.path.join(examples, f"{sample}-{code_page}.602"),
                     os.path.join(tables_dir, f"{code_page}-{flavour}.tab"), output)
    if status != 0:
        failures.add(f"{sample}-{code_page} with {code_page}-{flavour}",
                     f"morvalik ended with {status}")
    return status == 0


def skip_or_fail(missing, what):
    message = f"{what} not installed: " + ", ".join(missing)
    if os.environ.get("CI") == "true":
        print("FAIL", message)
        return 1
    print("SKIPPED", message)
    return SKIPPED


def run_jobs(function, jobs, first=None):
    """Runs function(job) for every job, four at a time; the job numbered
    first runs alone before the others. Returns the results in the jobs' order."""
    results = [None] * len(jobs)
    if first is not None and jobs:
        results[first] = function(jobs[first])
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 2)) as pool:
        futures = {pool.submit(function, job): index
                   for index, job in enumerate(jobs) if index != first}
        for future in concurrent.futures.as_completed(futures):
            results[futures[future]] = future.result()
    return results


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


def element_depths(text):
    """The same for HTML elements (<b> opens, </b> closes, <br> is void)."""
    depth, lowest = 0, 0
    for closing, name in re.findall(r"<(/?)([a-z]+)", text):
        if name in ("br", "hr"):
            continue
        depth += -1 if closing else 1
        lowest = min(lowest, depth)
    return depth, lowest


# A TeX control word at the end of an entry would take the blank that the
# document puts after it.
CONTROL_WORD_AT_END = re.compile(rb"\\[A-Za-z]+$")


def check_tex_entries(name, entries, failures):
    for code in range(256):
        entry = entries[code].decode("utf-8", "replace")
        if code in ATTRIBUTE_CODES:
            closing = entries[256 + code].decode("utf-8", "replace")
            depth, lowest = brace_depths(entry + closing)
            if depth != 0 or lowest < 0 or brace_depths(entry)[1] < 0:
                failures.add(name, f"attribute {code}: {entry!r} ... {closing!r} do not pair")
        elif brace_depths(entry) != (0, 0):
            failures.add(name, f"entry {code} {entry!r} has unbalanced braces")
    # The blank and the double quote are read as active characters: an entry
    # is a blank, or a double quote, or holds neither (but as \  and \").
    for code, entry in enumerate(entries):
        if CONTROL_WORD_AT_END.search(entry.rstrip(b"\r\n")):
            failures.add(name, f"entry {code} {entry!r} ends in a control word")
        if entry not in (b" ", b'"') and re.search(rb'(?<!\\)[ "]', entry):
            failures.add(name, f"entry {code} {entry!r} holds a blank or a double quote")


def check_accented_letters(name, code_page, samples, entries, failures):
    """No letter of the code page loses its accent: a letter that decomposes
    (ą is a and an ogonek) is not written as its bare base letter."""
    for byte in range(128, 256):
        character = samples.character_of(code_page, byte)
        if character and character.isalpha():
            base = unicodedata.normalize("NFD", character)[0]
            if base != character and entries[byte] == base.encode():
                failures.add(name, f"{character} (byte {byte:#x}) writes its bare letter {base}")


def check_html_entries(name, entries, failures):
    for code in ATTRIBUTE_CODES:
        both = (entries[code] + entries[256 + code]).decode("utf-8")
        if element_depths(both)[0] != 0 or element_depths(entries[code].decode())[1] < 0:
            failures.add(name, f"attribute {code}: {both!r} do not pair")
    for code in range(256):
        if code not in ATTRIBUTE_CODES and element_depths(entries[code].decode())[0] != 0:
            failures.add(name, f"entry {code} {entries[code]!r} leaves an element open")
    for character in "&<>\\":
        if entries[ord(character)] == character.encode():
            failures.add(name, f"{character} is not escaped")


def check_dot_lines(name, flavour, entries, failures):
    """A table keeps dot-command lines (entry 256 begins with the byte 0) where
    the script gives its flavour dot lines, and then opens and closes them as
    a pair; a table that drops them marks neither entry."""
    opening, closing = entries[256], entries[288]
    kept = bool(PIECES.closing_entries(flavour)[0].startswith("\0"))
    if opening.startswith(b"\0") != kept:
        what = "drops" if kept else "keeps"
        failures.add(name, f"entry 256 {opening!r} {what} dot-command lines")
    if not opening.startswith(b"\0"):
        if closing.startswith(b"\0"):
            failures.add(name, f"entry 288 {closing!r} closes dot-command lines never opened")
        return
    both = (opening[1:] + closing[1:]).decode("utf-8")
    depth = brace_depths(both)[0] if flavour in TEX_FLAVOURS else element_depths(both)[0]
    if not closing.startswith(b"\0") or depth != 0:
        failures.add(name, f"dot-command lines {opening!r} ... {closing!r} do not pair")


def check_table(tables_dir, code_page, flavour, samples, failures):
    name = f"{code_page}-{flavour}"
    letters = samples.letter_codes(code_page)
    entries, too_big = read_table(os.path.join(tables_dir, name + ".tab"))
    if len(entries) != ENTRY_COUNT:
        failures.add(name, f"{len(entries)} entries instead of {ENTRY_COUNT}")
        return
    if too_big:
        failures.add(name, f"values above 255: {too_big[:5]}")
    long_entries = [code for code, entry in enumerate(entries) if len(entry) > MAX_ENTRY_LENGTH]
    if long_entries:
        failures.add(name, f"entries longer than {MAX_ENTRY_LENGTH} bytes: {long_entries}")
    # The converter writes the end marker's entry where a document ends inside
    # a look-ahead, so it must write nothing.
    if entries[0x1A]:
        failures.add(name, f"the end marker writes {entries[0x1A]!r}")
    if flavour == "plain" and any(byte > 127 for entry in entries for byte in entry):
        failures.add(name, "writes bytes above 127")
    for letter, byte in letters.items():
        utf8 = letter.encode("utf-8")
        if flavour != "plain" and entries[byte] != utf8:
            failures.add(name, f"{letter} (byte {byte:#x}) writes {entries[byte]!r}")
        elif not entries[byte]:
            failures.add(name, f"{letter} (byte {byte:#x}) writes nothing")
    check_dot_lines(name, flavour, entries, failures)
    if flavour in TEX_FLAVOURS:
        check_tex_entries(name, entries, failures)
        check_accented_letters(name, code_page, samples, entries, failures)
    elif flavour == "html":
        check_html_entries(name, entries, failures)


def compare_folders(what, expected_dir, actual_dir, names, failures):
    for name in names:
        with open(os.path.join(expected_dir, name), "rb") as expected:
            with open(os.path.join(actual_dir, name), "rb") as actual:
                if expected.read() != actual.read():
                    failures.add(what, f"{name} is not what the script writes; run the script")


def check_conversions(morvalik, tables_dir, examples, sample_names, scratch, failures):
    """The converted samples are ASCII (plain) or UTF-8 (the others)."""
    for code_page in CODE_PAGES:
        for sample in sample_names:
            for flavour in FLAVOURS:
                name = f"{sample}-{code_page} with {code_page}-{flavour}"
                output = os.path.join(scratch, f"{sample}-{code_page}-{flavour}.out")
                if not convert_sample(morvalik, (examples, tables_dir), sample, code_page, flavour,
                                      output, failures):
                    continue
                with open(output, "rb") as converted:
                    data = converted.read()
                try:
                    data.decode("ascii" if flavour == "plain" else "utf-8")
                except UnicodeDecodeError as error:
                    failures.add(name, f"the output is not {error.encoding}: {error}")


def run_structure(morvalik, tables_dir, source_dir):
    failures = Failures()
    examples = os.path.join(source_dir, "examples")
    samples = load_script(os.path.join(examples, "make_samples.py"), "samples")
    for code_page in CODE_PAGES:
        for flavour in FLAVOURS:
            check_table(tables_dir, code_page, flavour, samples, failures)
    sample_names = list(samples.samples(CODE_PAGES[0]))
    with tempfile.TemporaryDirectory() as scratch:
        check_conversions(morvalik, tables_dir, examples, sample_names, scratch, failures)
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


# --- text ---


def first_difference(expected, actual):
    for line, (wanted, got) in enumerate(zip(expected.split(b"\n"), actual.split(b"\n")), 1):
        if wanted != got:
            return f"line {line}: expected {wanted!r}, written {got!r}"
    return f"{len(expected)} bytes expected, {len(actual)} written"


def run_text(morvalik, tables_dir, source_dir):
    failures = Failures()
    examples = os.path.join(source_dir, "examples")
    samples = load_script(os.path.join(examples, "make_samples.py"), "samples")
    with tempfile.TemporaryDirectory() as scratch:
        for code_page in CODE_PAGES:
            for sample in samples.samples(code_page):
                name = f"{sample}-{code_page} with {code_page}-text"
                output = os.path.join(scratch, "out.txt")
                if not convert_sample(morvalik, (examples, tables_dir), sample, code_page, "text",
                                      output, failures):
                    continue
                with open(output, "rb") as written, open(
                        os.path.join(examples, f"{sample}-{code_page}.expected.txt"), "rb") as wanted:
                    actual, expected = written.read(), wanted.read()
                if actual != expected:
                    failures.add(name, first_difference(expected, actual))
        for code_page in CODE_PAGES:
            check_text_page_breaks(morvalik, os.path.join(tables_dir, f"{code_page}-text.tab"),
                                   scratch, failures)
    return failures.report()


# Dot lines in the text flavour: "@PA" (any case, then the line end or a
# blank) is a form feed, and every other dot line is dropped.
TEXT_DOT_LINES = (b"@CT 0\r\n@RM 60\r\nA\r\n@PA\r\nB\r\n@pa 2\r\n@PAGE\r\n@XX\r\nC",
                  b"A\n\fB\n\fC")


def check_text_page_breaks(morvalik, table, scratch, failures):
    document, expected = TEXT_DOT_LINES
    path, output = os.path.join(scratch, "dots.602"), os.path.join(scratch, "dots.txt")
    with open(path, "wb") as written:
        written.write(document)
    name = f"dot lines with {os.path.basename(table)}"
    if convert(morvalik, path, table, output) != 0:
        failures.add(name, "morvalik failed")
        return
    with open(output, "rb") as converted:
        actual = converted.read()
    if actual != expected:
        failures.add(name, f"wrote {actual!r}, not {expected!r}")


# --- What a page shows: the document as lines of characters, each with the
# state of its attributes. ---

TEX_SIZES = {"w": 1.2, "t": 1.44, "big": 1.728}
HTML_ELEMENTS = {"b": "b", "i": "i", "u": "u", "sup": "sup", "sub": "sub",
                 "w": "span.wide", "t": "span.tall", "big": "span.big"}


class Glyph:
    """A character of a page line: tex is (bold, shape, size) as the TeX
    declarations leave them, html the set of elements around it."""

    def __init__(self, character, tex, html_elements):
        self.character, self.tex, self.html = character, tex, html_elements


class PageLine:
    def __init__(self, new_page):
        self.glyphs, self.new_page = [], new_page

    def text(self):
        """The characters; a blank for one whose form the test does not know."""
        return "".join(glyph.character or " " for glyph in self.glyphs)


class TexState:
    """The TeX declarations: series, shape and size are independent, and the
    underline is a rule that leaves the font alone; a size switched off returns to the normal
    size; a superscript or subscript is a box, after which everything is as
    before it."""

    def __init__(self):
        self.bold, self.shape, self.size, self.saved = False, "up", 1.0, []

    def switch(self, name, on):
        if name == "b":
            self.bold = on
        elif name == "i":
            self.shape = "it" if on else "up"
        elif name in TEX_SIZES:
            self.size = TEX_SIZES[name] if on else 1.0
        elif name in ("sup", "sub") and on:
            self.saved.append((self.bold, self.shape, self.size))
            self.size = 0.7
        elif name in ("sup", "sub") and self.saved:
            self.bold, self.shape, self.size = self.saved.pop()

    def value(self):
        return (self.bold, self.shape, self.size)


def visible_character(samples, code_page, event):
    """What a page shows for a text or byte event (box drawing characters are
    themselves: drawn cells with the character in the PDF's text, characters
    in HTML), None for a byte whose form the test does not know."""
    if event[0] == "byte":
        value = event[1]
        if 0x21 <= value <= 0x7E or value == 0x20:
            return chr(value)
        character = samples.character_of(code_page, value) if value >= 0x80 else None
        return character if character in samples.letter_codes(code_page) else None
    character = event[1]
    if character in ("\u00A0", "\t"):
        return " "
    return character


def page_lines(samples, sample, tex):
    """The lines of the page: a hard line end begins a line, a form feed a page;
    a soft line end is a blank, and the formatting hyphen joins the word. In
    TeX a superscript or subscript is a box, in which a line cannot end: a hard
    line end there is a blank."""
    lines = [PageLine(False)]
    flags, state = set(), TexState()
    for event in sample.events:
        kind = event[0]
        if kind == "attribute":
            name = event[1]
            on = name not in flags
            flags ^= {name}
            state.switch(name, on)
            continue
        if kind == "hyphen":
            continue
        if kind in ("hard", "form feed") and not (tex and state.saved):
            lines.append(PageLine(kind == "form feed"))
            continue
        if kind == "soft":
            character = " "
        elif kind == "hard":
            # A line end in a box: an ordinary space, not a blank of a run.
            character = "\n"
        else:
            character = visible_character(samples, sample.code_page, event)
        if character == "":
            continue
        elements = frozenset(HTML_ELEMENTS[name] for name in flags if name in HTML_ELEMENTS)
        lines[-1].glyphs.append(Glyph(character, state.value(), elements))
    return lines


class Word:
    """A word of the page as the test compares it (normalised, see
    normal_text), with the glyphs it comes from, the page line it is on and
    the blanks before it on that line."""

    def __init__(self, text, glyphs, line, blanks):
        self.text, self.glyphs, self.line, self.blanks = text, glyphs, line, blanks


def page_words(lines):
    words = []
    for number, line in enumerate(lines):
        text = line.text()
        for match in re.finditer(r"\S+", text):
            glyphs = line.glyphs[match.start():match.end()]
            blanks = match.start() - len(text[:match.start()].rstrip(" "))
            for part in normal_text(match.group()).split():
                words.append(Word(part, glyphs, number, blanks))
                blanks = 1
    return words


# --- Comparing words. ---

# What the PDF may show in another form than the text flavour writes it:
# ligatures, typographic quotes, and the apostrophe form of ď ť ľ Ľ where a
# font draws them so.
APOSTROPHE_FORMS = {"d’": "ď", "t’": "ť", "l’": "ľ", "L’": "Ľ"}
LIGATURES = {"ﬀ": "ff", "ﬁ": "fi", "ﬂ": "fl", "ﬃ": "ffi", "ﬄ": "ffl"}
QUOTES = str.maketrans({"‘": "'", "’": "'", "`": "'", "“": '"', "”": '"', "„": '"'})


def normal_text(text):
    text = re.sub("ı(?=[\u0300-\u036f])", "i", unicodedata.normalize("NFD", text))
    text = unicodedata.normalize("NFC", text)
    for ligature, letters in LIGATURES.items():
        text = text.replace(ligature, letters)
    for pieces, letter in APOSTROPHE_FORMS.items():
        text = text.replace(pieces, letter)
    # The PDF text may cut the built fraction after its raised 1.
    text = re.sub(r"(?<=\d) (?=/\d)", "", text)
    return text.translate(QUOTES)


def letters_of(text):
    return "".join(character for character in text if character.isalpha())


def word_difference(expected, actual):
    """A short account of where two word lists part, or None if they match."""
    if expected == actual:
        return None
    matcher = difflib.SequenceMatcher(a=expected, b=actual, autojunk=False)
    for tag, a_start, a_end, b_start, b_end in matcher.get_opcodes():
        if tag != "equal":
            context = " ".join(expected[max(0, a_start - 3):a_start])
            return (f"after '{context}': expected {expected[a_start:a_end][:8]}, "
                    f"shown {actual[b_start:b_end][:8]}")
    return None


def sample_words(examples, name):
    """The words that the typeset sample NAME-CODEPAGE shows, normalised as
    normal_text does; for the tests of other programs that typeset it."""
    samples = load_script(os.path.join(examples, "make_samples.py"), "samples")
    sample, code_page = name.rsplit("-", 1)
    lines = page_lines(samples, samples.samples(code_page)[sample], tex=True)
    return [word.text for word in page_words(lines)]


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


# Pieces of text closer than this are one word; a blank is wider.
WORD_GAP = 1.6


def apart(before, after):
    """Whether two words of the PDF are separated by a blank or a line end."""
    if before["line"] != after["line"]:
        return True
    if before["piece"] == after["piece"]:
        return before["part"] != after["part"]
    return after["x0"] - before["x1"] > WORD_GAP


def pieces_of(word, actual, position):
    """How many words of the PDF from position on make up the expected word:
    they touch one another and stand apart from the next one. 0 if none do."""
    for count in range(1, len(word.text) + 1):
        pieces = actual[position:position + count]
        joined = "".join(piece["text"] for piece in pieces)
        if not word.text.startswith(joined) or any(apart(a, b) for a, b in zip(pieces, pieces[1:])):
            return 0
        following = actual[position + count:position + count + 1]
        if joined == word.text and (not following or apart(pieces[-1], following[0])):
            return count
    return 0


def align(expected, actual):
    """The actual word for each expected one. The PDF tool may cut a word in
    pieces where the font or the baseline changes (a comma after a size, the
    fraction of 1¼), but the pieces of one word must touch, and two words must
    be apart. Returns (aligned, None) or (None, the difference)."""
    aligned, position = [], 0
    for index, word in enumerate(expected):
        count = pieces_of(word, actual, position)
        if not count:
            context = " ".join(w.text for w in expected[max(0, index - 3):index])
            return None, (f"after '{context}': expected "
                          f"{[w.text for w in expected[index:index + 6]]}, shown "
                          f"{[piece['text'] for piece in actual[position:position + 6]]}")
        aligned.append(dict(actual[position], x1=actual[position + count - 1]["x1"]))
        position += count
    if position != len(actual):
        return None, f"the page shows more words: {[p['text'] for p in actual[position:]][:8]}"
    return aligned, None


# --- typeset ---

NORMAL_BASELINESKIP = 12.0
# The samples set their measure (@LM, @RM), so a blank of a run is a column:
# .46em, the mean width of a character of the normal font.
BLANK_WIDTH = 4.6


def font_kind(name):
    """(bold, shape) from a PDF font name: CMBXTI10, csbx10, LMRoman10-BoldItalic."""
    base = name.split("+")[-1]
    bold = bool(re.search(r"bx|bold", base, re.IGNORECASE))
    if re.search(r"ti\d|italic", base, re.IGNORECASE):
        shape = "it"
    elif re.search(r"sl\d|slant|oblique", base, re.IGNORECASE):
        shape = "sl"
    else:
        shape = "up"
    return bold, shape


def pdf_words(pdf):
    """The words of a PDF in the order they were set, with their boxes, each
    numbered by its line: a word begins a line when its top lies below the
    lowest baseline of the line so far (about three quarters down each word),
    which raised and lowered boxes stay above. A word that overlaps the one
    before it (the apostrophe of Ľ drawn into the L) is one with it; a word
    that normalising cuts (1¼) gives parts of one piece."""
    text = subprocess.run(["pdftotext", "-raw", "-bbox", pdf, "-"], check=True,
                          stdout=subprocess.PIPE).stdout.decode("utf-8")
    pieces, page, line, baseline = [], 0, -1, None
    for match in re.finditer(r'<page |<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" '
                             r'yMax="([\d.]+)">(.*?)</word>', text):
        if match.group(0) == "<page ":
            page, baseline = page + 1, None
            continue
        x0, y0, x1, y1 = (float(match.group(n)) for n in range(1, 5))
        if baseline is None or y0 >= baseline:
            line, baseline = line + 1, y0
        baseline = max(baseline, y0 + 0.75 * (y1 - y0))
        word = html.unescape(match.group(5))
        if pieces and pieces[-1]["line"] == line and x0 < pieces[-1]["x1"] - 0.5:
            pieces[-1]["text"] += word
            pieces[-1]["x1"] = max(pieces[-1]["x1"], x1)
            continue
        pieces.append({"text": word, "page": page, "line": line, "x0": x0, "x1": x1, "y1": y1})
    for piece in pieces:
        piece["raw"] = piece["text"]
    words = []
    for number, piece in enumerate(pieces):
        for part, text in enumerate(normal_text(piece["text"]).split()):
            words.append(dict(piece, text=text, piece=number, part=part))
    return words


def pdf_fonts(pdf):
    """The letters of each word of a PDF with the fonts they are set in, as
    pdftohtml reads it: [(letters, {(size, font name)})]. pdftohtml cuts the
    text where the font changes; pieces that touch belong to one word. At
    twice the size, so that a blank shrunk in a tight line still parts two
    words."""
    xml = subprocess.run(["pdftohtml", "-xml", "-i", "-fontfullname", "-zoom", "2", "-stdout",
                          pdf], check=True, stdout=subprocess.PIPE).stdout.decode("utf-8")
    fonts, characters, end = {}, [], None
    for match in re.finditer(r'<fontspec id="(\d+)" size="(\d+)" family="([^"]+)"|'
                             r'<text top="\d+" left="(\d+)" width="(\d+)" height="\d+" '
                             r'font="(\d+)">(.*?)</text>', xml):
        if match.group(1):
            fonts[match.group(1)] = (int(match.group(2)) / 2, match.group(3))
            continue
        left, width = int(match.group(4)), int(match.group(5))
        if end is None or abs(left - end) > 1:
            characters.append((" ", None))
        font = fonts[match.group(6)]
        text = html.unescape(re.sub(r"<[^>]*>", "", match.group(7)))
        characters += [(character, font) for character in text]
        end = left + width
    words, letters, used = [], [], set()
    for character, font in characters + [(" ", None)]:
        if character.isspace():
            if letters:
                words.append((letters_of(normal_text("".join(letters))), used))
            letters, used = [], set()
        elif character.isalpha() or unicodedata.category(character).startswith("M"):
            letters.append(character)
            used.add(font)
    return words


# The size of the typewriter font of a line with box drawing: its characters
# (.525em) are a column (.46em) wide.
GRID_SIZE = 0.46 / 0.525
BOX_DRAWING = re.compile("[\u2500-\u259f]")


def check_fonts(expected, fonts, engine, grid_lines=frozenset()):
    """Every word whose letters share one state is set in one font of that
    series, shape and size (in a line with box drawing, the typewriter font
    at a column's width). The words are matched by their letters."""
    wanted = [(letters_of(word.text), word) for word in expected if letters_of(word.text)]
    shown = [(letters, used) for letters, used in fonts if letters]
    matcher = difflib.SequenceMatcher(a=[w for w, _ in wanted], b=[w for w, _ in shown],
                                      autojunk=False)
    problems = []
    for block in matcher.get_matching_blocks():
        for offset in range(block.size):
            letters, word = wanted[block.a + offset]
            used = shown[block.b + offset][1]
            states = {glyph.tex for glyph in word.glyphs if glyph.character.isalpha()}
            if len(states) != 1:
                continue
            bold, shape, size = states.pop()
            if word.line in grid_lines:
                # The typewriter grid of a box drawing, a column wide.
                bold, shape, size = False, "up", GRID_SIZE
            if {font_kind(name) for _, name in used} != {(bold, shape)} or \
                    any(abs(font_size - 10 * size) > 0.6 for font_size, _ in used):
                want = f"{'bold ' if bold else ''}{shape} at {10 * size:g}pt"
                problems.append(f"{engine}: '{word.text}' should be {want}, is set in "
                                f"{sorted((s, n.split('+')[-1]) for s, n in used)}")
    return problems[:5]


def line_size(line):
    sizes = {glyph.tex[2] for glyph in line.glyphs if glyph.character.isalpha()}
    return sizes.pop() if len(sizes) == 1 else None


def check_layout(lines, expected, aligned, engine):
    """Hard line ends begin lines at the margin or as far in as their blanks,
    a form feed begins a page, a line breaks elsewhere only where it is full,
    a run of blanks keeps its width, empty lines are blank lines, and two
    lines of one large size keep that size's baselines."""
    problems = []
    margin = min(word["x0"] for word in aligned)
    ends = {}
    for word in aligned:
        ends[word["line"]] = max(ends.get(word["line"], 0), word["x1"])
    # The right margin is where most lines end: those of filled paragraphs.
    rounded = [round(end) for end in ends.values()]
    right = max(set(rounded), key=rounded.count)
    for index, word in enumerate(expected):
        shown, before = aligned[index], aligned[index - 1] if index else None
        begins = before is None or before["line"] != shown["line"]
        if index == 0 or expected[index - 1].line != word.line:
            problems += check_line_start(lines, expected, aligned, index, margin, engine)
        elif begins and ends[before["line"]] < right - 2:
            problems.append(f"{engine}: a line ends before '{word.text}' where the document "
                            "has none")
        elif not begins and word.blanks > 1:
            least = 2 + (word.blanks - 1) * BLANK_WIDTH
            if shown["x0"] - before["x1"] < least - 1:
                problems.append(f"{engine}: the {word.blanks} blanks before '{word.text}' are "
                                f"{shown['x0'] - before['x1']:.1f}pt wide, not {least:.0f}pt")
    return problems[:6]


def check_line_start(lines, expected, aligned, index, margin, engine):
    word, shown = expected[index], aligned[index]
    if index and aligned[index - 1]["line"] == shown["line"]:
        return [f"{engine}: '{word.text}' does not begin a line"]
    line = lines[word.line]
    blanks = len(line.text()) - len(line.text().lstrip(" "))
    indent = shown["x0"] - margin
    if abs(indent - blanks * BLANK_WIDTH) > (0.5 if blanks == 0 else 1.5):
        return [f"{engine}: '{word.text}' begins {indent:.1f}pt from the margin, "
                f"not {blanks * BLANK_WIDTH:.1f}pt"]
    if index == 0:
        return []
    previous = expected[index - 1].line
    if any(other.new_page for other in lines[previous + 1:word.line + 1]):
        if shown["page"] == aligned[index - 1]["page"]:
            return [f"{engine}: '{word.text}' does not begin a page"]
        return []
    # The baseline of the line before: that of its first word.
    first = next(other for other in aligned[:index] if other["line"] == aligned[index - 1]["line"])
    return check_gap(lines[previous], line, word.line - previous - 1, first, shown, word.text,
                     engine)


def check_gap(line_before, line, empty, shown_before, shown, text, engine):
    """The distance of two baselines: a blank line for each empty line of the
    document between two lines of the normal size; the baselines of their
    size between two lines of one large size."""
    if shown_before["page"] != shown["page"]:
        return []
    size, size_before = line_size(line), line_size(line_before)
    gap = shown["y1"] - shown_before["y1"]
    if size == size_before == 1.0:
        wanted = (empty + 1) * NORMAL_BASELINESKIP
        if not wanted - 0.6 <= gap <= wanted + 2.5:
            return [f"{engine}: '{text}' is {gap:.1f}pt below the line before it, not "
                    f"{wanted:.0f}pt ({empty} empty lines between)"]
    elif size and size > 1 and size == size_before and empty == 0:
        least = 1.15 * 10 * size
        if gap < least - 0.4:
            return [f"{engine}: the lines of size {10 * size:g}pt before '{text}' are "
                    f"{gap:.1f}pt apart, less than the {least:.1f}pt of their size"]
    return []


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
    """The error lines of a TeX log, with the line each one points at, and the
    notes of groups and conditionals left open at the end."""
    try:
        with open(log_path, encoding="utf-8", errors="replace") as log:
            lines = log.read().splitlines()
    except FileNotFoundError:
        return ["no log"]
    errors = []
    for index, line in enumerate(lines):
        if (line.startswith("!") or "Missing character" in line or "unknown UTF-8 code" in line
                or "inside a group" in line or "when \\if" in line):
            errors.append(" | ".join(lines[index:index + 3]))
    return errors


def typeset(folder, command, environment):
    """Runs TeX; returns the PDF's path, or None and the errors."""
    result = subprocess.run(command, cwd=folder, env=environment, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    errors = tex_errors(os.path.join(folder, "typeset.log"))
    if result.returncode != 0 or errors:
        return None, [f"{command[0]} ended with {result.returncode}: " + "; ".join(errors[:3])]
    return os.path.join(folder, "typeset.pdf"), []


# What the PDF text itself shows (before normalising): csplain's glyphs for the
# accented letters, ď ť ľ Ľ as letters of their own under plain TeX too, the
# straight double quote.
BUILT_ACCENT = re.compile("[\u0300-\u036fˇ´˚¨ˆ˘˝˙ı]")


def raw_text(shown):
    """The PDF text as it stands: the pieces of one word joined."""
    parts = []
    for index, word in enumerate(shown):
        if index == 0 or word["piece"] != shown[index - 1]["piece"]:
            if index and apart(shown[index - 1], word):
                parts.append(" ")
            parts.append(word["raw"])
    return "".join(parts)


def check_glyphs(sample, shown, engine):
    raw = raw_text(shown)
    problems = []
    if sample == "letter" and engine == "pdfcsplain" and BUILT_ACCENT.search(raw):
        problems.append(f"{engine}: accents are built from pieces, not csplain's glyphs: "
                        f"{sorted(set(BUILT_ACCENT.findall(raw)))}")
    if sample == "letter" and engine == "pdftex":
        pieces = [form for form in APOSTROPHE_FORMS if form in raw]
        if pieces or not all(letter in raw for letter in "ďťľĽ"):
            problems.append(f"{engine}: ď ť ľ Ľ are not letters of their own: {pieces}")
    quotes = re.findall('.?[„“”"].?', raw)
    if sample == "hard" and ('"' not in raw or re.search("[„“”]", raw)):
        problems.append(f"{engine}: the double quotes are not straight: {quotes[:4]}")
    return problems


def check_page(sample, lines, pdf, engine):
    """The words, fonts and layout of a typeset sample."""
    expected = page_words(lines)
    shown = pdf_words(pdf)
    problems = check_glyphs(sample, shown, engine)
    if sample == "charset":
        difference = missing_in_order([word.text for word in expected],
                                      [word["text"] for word in shown])
        return problems + ([f"{engine}: text differs: {difference}"] if difference else [])
    aligned, difference = align(expected, shown)
    if difference:
        return problems + [f"{engine}: text differs {difference}"]
    grid_lines = {number for number, line in enumerate(lines)
                  if any(BOX_DRAWING.match(glyph.character or "") for glyph in line.glyphs)}
    return (problems + check_fonts(expected, pdf_fonts(pdf), engine, grid_lines) +
            check_layout(lines, expected, aligned, engine))


def typeset_job(job):
    folder, engine, wrapper, sample, lines, environment = job
    pdf, problems = typeset(folder, tex_command(engine, wrapper, "document.tex"), environment)
    return problems if pdf is None else check_page(sample, lines, pdf, engine)


# A converted document inside a group and a box of a document of one's own:
# nothing of it may stay switched on after it, and no group may stay open.
GROUP_DOCUMENTS = {
    "latex": "\\documentclass{article}\\usepackage{morvalik}\\pagestyle{empty}"
             "\\begin{document}\\begin{minipage}{.8\\textwidth}\\morvalikinput{document.tex}"
             "\\end{minipage}\\par{\\itshape\\morvalikinput{document.tex}} Konec skupiny.\\par "
             "Za dokumentem.\\end{document}",
    "plain": "\\input morvalik \\nopagenumbers \\vbox{\\hsize=.8\\hsize"
             "\\morvalikinput{document.tex}}{\\it\\morvalikinput{document.tex}} Konec skupiny.\\par "
             "Za dokumentem.\\bye",
}
GROUP_ENGINES = {"latex": ("pdflatex", "lualatex"), "plain": ("pdftex", "pdfcsplain")}
AFTER_THE_GROUP = ("Konec", "skupiny", "Za", "dokumentem")


def group_job(job):
    folder, engine, source, environment = job
    command = [engine, "-halt-on-error", "-interaction=nonstopmode", "-jobname=typeset", source]
    pdf, problems = typeset(folder, command, environment)
    if pdf is None:
        return problems
    after = pdf_fonts(pdf)[-len(AFTER_THE_GROUP):]
    if tuple(letters for letters, _ in after) != AFTER_THE_GROUP:
        return [f"{engine}: the text after the document is {after}"]
    for letters, used in after:
        if {font_kind(name) for _, name in used} != {(False, "up")} or \
                any(abs(size - 10) > 0.6 for size, _ in used):
            problems.append(f"{engine}: '{letters}' after the document is set in {sorted(used)}")
    return problems


# Read through \morvalikinput, a file that reports the settings a document is
# typeset with: Czech hyphenation, \frenchspacing, the tolerances of old
# documents, unindented lines. (No blank in it: blanks are active there.)
SETTINGS_DOCUMENT = ("\\showhyphens{nejneobhospodarovavatelnejsimu}\\message{[sfcode:\\the\\sfcode46]"
                     "[overfullrule:\\the\\overfullrule][parindent:\\the\\parindent]"
                     "[parskip:\\the\\parskip][emergencystretch:\\the\\emergencystretch]}")
SETTINGS = {"nej-ne-ob-hos-po-da-ro-va-va-tel": "Czech hyphenation", "[sfcode:1000]":
            "\\frenchspacing", "[overfullrule:0.0pt]": "no overfull rule", "[parindent:0.0pt]":
            "unindented lines", "[parskip:0.0pt]": "no space between paragraphs"}


def settings_job(job):
    folder, engine, wrapper, environment = job
    with open(os.path.join(folder, "document.tex"), "w", encoding="ascii") as document:
        document.write(SETTINGS_DOCUMENT + "\n")
    _, problems = typeset(folder, tex_command(engine, wrapper, "document.tex"), environment)
    with open(os.path.join(folder, "typeset.log"), encoding="utf-8", errors="replace") as log:
        text = log.read().replace("\n", "")
    problems += [f"{engine}: no {what} ({setting} is not in the log)"
                 for setting, what in SETTINGS.items() if setting not in text]
    stretch = re.search(r"\[emergencystretch:([\d.]+)pt\]", text)
    if not stretch or float(stretch.group(1)) < 10:
        problems.append(f"{engine}: no \\emergencystretch")
    return problems


# The hard sample with Czech quotes: „ after a blank, “ after a letter. The
# pdftex form of „ is a lowered ”, which the PDF text shows as ”.
def czech_quotes_job(job):
    folder, engine, wrapper, environment = job
    command = tex_command(engine, wrapper, "document.tex")
    option = ("\\PassOptionsToPackage{czechquotes}{morvalik}" if wrapper == "wrap-latex"
              else "\\def\\morvalikquotes{czech}")
    command[-1] = option + command[-1]
    pdf, problems = typeset(folder, command, environment)
    if pdf is None:
        return problems
    raw = raw_text(pdf_words(pdf))
    opening = "[„”]" if engine == "pdftex" else "„"
    if not re.search(f"{opening}uvozovky“", raw) or not re.search(f"{opening}Rok", raw):
        problems.append(f"{engine}: Czech quotes are {re.findall('.?.uvozovky.', raw)}")
    return problems


def missing_tex_tools():
    tools = {engine for engines in ENGINES.values() for engine, _ in engines}
    return sorted(tool for tool in tools | set(PDF_TOOLS) if shutil.which(tool) is None)


def run_typeset(morvalik, tables_dir, source_dir):
    missing = missing_tex_tools()
    if missing:
        return skip_or_fail(missing, "TeX or the PDF tools are")
    failures = Failures()
    examples = os.path.join(source_dir, "examples")
    paths = (examples, tables_dir)
    samples = load_script(os.path.join(examples, "make_samples.py"), "samples")
    environment = dict(os.environ, TEXINPUTS=os.pathsep.join(
        [os.path.join(source_dir, "tex"), examples, ""]))
    with tempfile.TemporaryDirectory() as scratch:
        # (what, function, job) for every document to typeset; a document is
        # typeset in a folder of its own, named by its place in the list.
        tasks = []

        def folder():
            path = os.path.join(scratch, str(len(tasks)))
            os.mkdir(path)
            return path

        def converted(sample, code_page, flavour):
            path = folder()
            if convert_sample(morvalik, paths, sample, code_page, flavour,
                              os.path.join(path, "document.tex"), failures):
                return path
            return None

        for code_page in CODE_PAGES:
            for sample, content in samples.samples(code_page).items():
                lines = page_lines(samples, content, tex=True)
                for flavour in TEX_FLAVOURS:
                    for engine, wrapper in ENGINES[flavour]:
                        path = converted(sample, code_page, flavour)
                        if path:
                            tasks.append((f"{sample}-{code_page} with {code_page}-{flavour}",
                                          typeset_job,
                                          (path, engine, wrapper, sample, lines, environment)))
        for flavour, source in GROUP_DOCUMENTS.items():
            for engine in GROUP_ENGINES[flavour]:
                path = converted("hard", "kamenicky", flavour)
                if path:
                    tasks.append((f"hard-kamenicky inside a group of {engine}", group_job,
                                  (path, engine, source, environment)))
        for flavour in TEX_FLAVOURS:
            for engine, wrapper in ENGINES[flavour]:
                tasks.append((f"the settings of {wrapper}", settings_job,
                              (folder(), engine, wrapper, environment)))
                path = converted("hard", "kamenicky", flavour)
                if path:
                    tasks.append((f"hard-kamenicky with Czech quotes in {wrapper}",
                                  czech_quotes_job, (path, engine, wrapper, environment)))
        # lualatex may build its font cache on its first run: let one run alone.
        first = next((index for index, task in enumerate(tasks) if task[2][1] == "lualatex"), None)
        results = run_jobs(lambda task: task[1](task[2]), tasks, first)
        for (what, _, _), problems in zip(tasks, results):
            for problem in problems:
                failures.add(what, problem)
        print(f"typeset {len(tasks)} documents")
    return failures.report()


# --- page: the document's page, from its dot commands, in every TeX table
# and engine. Generated Kamenický documents. ---

ONE_LETTER_WORDS = set("ksvzouaiKSVZOUAI")
VOCABULARY = ("slovo", "dopis", "spolek", "schůze", "radnice", "příspěvek", "termín", "předseda",
              "kontrola", "písmen", "v", "a", "k", "s", "z", "o", "u", "i", "zpráva", "měsíc")
A4_WIDTH = 595.28


def document_bytes(lines):
    """A Kamenický document from its lines (str, or bytes given as such), each
    ended by CR LF; the blank lines of a paragraph are joined by soft line
    ends by the caller."""
    samples_module = PAGE_SAMPLES[0]
    data = bytearray()
    for line in lines:
        if isinstance(line, bytes):
            data += line
            continue
        for character in line:
            data.append(samples_module.encode(character, "kamenicky"))
        data += b"\r\n"
    return bytes(data)


PAGE_SAMPLES = []


def paragraph_text(number, length):
    """A paragraph of words, the one-letter words among them, each word
    numbered by the paragraph, so that the PDF's words are found again."""
    words = [f"Odstavec{number}"]
    for index in range(length):
        word = VOCABULARY[(number * 7 + index * 3) % len(VOCABULARY)]
        words.append(word)
    return words


def soft_lines(words, width=58):
    """The paragraph's words as the screen lines of a document, joined by soft
    line ends: the bytes, with one hard line end at the paragraph's end."""
    lines, current = [], []
    for word in words:
        if current and len(" ".join(current + [word])) > width:
            lines.append(" ".join(current))
            current = []
        current.append(word)
    lines.append(" ".join(current))
    data = bytearray()
    for index, line in enumerate(lines):
        data += document_bytes([line])[:-2]
        data += b"\r\n" if index == len(lines) - 1 else b"\x8d\n"
    return bytes(data)


def report_document():
    """Two pages: a letter whose page 2 begins at its @PA, with a date set to
    the right (it ends at column 59 of 60), and a heading of two lines."""
    first = paragraph_text(1, 60)
    second = paragraph_text(2, 40)
    lines = ["@CT 0", "@LM 1", "@RM 60", "@PL 60",
             "\x1dVelký nadpis zprávy", "na dva řádky\x1d", "",
             " " * 40 + "V Praze 14. března", "", soft_lines(first), "",
             "@PA", soft_lines(second), ""]
    return document_bytes(lines), first, second


def long_document():
    """Forty paragraphs of 5 to 90 words with empty lines between, on pages
    of 30 lines, with a page break in the middle."""
    lines = ["@CT 0", "@LM 1", "@RM 60", "@PL 30"]
    paragraphs = []
    for number in range(40):
        words = paragraph_text(number + 10, 5 + (number * 37) % 86)
        paragraphs.append(words)
        lines += [soft_lines(words), ""]
        if number == 20:
            lines.append("@PA")
    return document_bytes(lines), paragraphs


def underline_document():
    return document_bytes(["@CT 0", b"Text \x13podtrzene\x13 a \x04kurziva\x04 konec.\r\n"])


def superscript_document():
    """Every byte but the end marker inside a superscript and a subscript,
    a form feed and a dot line among them."""
    inner = bytes(b for b in range(256) if b not in (0x1A, 0x14, 0x16))
    return (b"@CT 0\r\nA\x14" + inner + b"\x0c\r\n@PA\r\nx\x14 B\x16" + inner + b"\x16 C\r\n")


FRAME = ("╔═══╦═══╗", "║ab ║cd ║", "╠═══╬═══╣", "║   ║ef ║", "╚═══╩═══╝")


def frame_document():
    """A frame drawn with box drawing characters, text in its cells."""
    return document_bytes(["@CT 0", "Rámeček:", ""] + list(FRAME) + ["Konec."])


def check_frame(pdf, folder, engine):
    """The frame's characters in the PDF's text, row by row, and its
    vertical strokes aligned and joined: at the columns of ║, from the middle
    of the top row to the middle of the bottom row, the pixels are dark."""
    rows = [line for line in page_lines_of(pdf_pages(pdf)[0])
            if BOX_DRAWING.match(line[0]["text"])]
    texts = ["".join(word["text"] for word in line) for line in rows]
    wanted = [row.replace(" ", "") for row in FRAME]
    if texts != wanted:
        return [f"{engine}: the frame's text is {texts}, not {wanted}"]
    top, bottom = rows[0][0], rows[-1][0]
    column = (top["x1"] - top["x0"]) / len(FRAME[0])
    image, scale = gray_image(pdf, folder, 300)
    first = int((top["y0"] + top["y1"]) / 2 * scale)
    last = int((bottom["y0"] + bottom["y1"]) / 2 * scale)
    problems = []
    for index in (0, 4, 8):
        centre = top["x0"] + (index + 0.5) * column
        dark = 0
        for y in range(first, last):
            row = image[y][int((centre - 2) * scale):int((centre + 2) * scale)]
            dark += any(value < 128 for value in row)
        if dark < 0.98 * (last - first):
            problems.append(f"{engine}: the stroke of column {index} is dark on {dark} of "
                            f"{last - first} pixel rows")
    return problems


def pdf_pages(pdf):
    """The PDF's words by page, each with its box, as pdftotext -bbox gives."""
    text = subprocess.run(["pdftotext", "-bbox", pdf, "-"], check=True,
                          stdout=subprocess.PIPE).stdout.decode("utf-8")
    pages = []
    for match in re.finditer(r'<page |<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" '
                             r'yMax="([\d.]+)">(.*?)</word>', text):
        if match.group(0) == "<page ":
            pages.append([])
            continue
        x0, y0, x1, y1 = (float(match.group(n)) for n in range(1, 5))
        pages[-1].append({"text": html.unescape(match.group(5)), "x0": x0, "y0": y0,
                          "x1": x1, "y1": y1})
    return pages


def page_lines_of(words):
    """The words of a page in lines: those whose bottoms lie within 2pt."""
    lines = []
    for word in sorted(words, key=lambda w: (round(w["y1"]), w["x0"])):
        if lines and abs(lines[-1][0]["y1"] - word["y1"]) < 2:
            lines[-1].append(word)
        else:
            lines.append([word])
    return [sorted(line, key=lambda w: w["x0"]) for line in lines]


def check_report(pdf, first, second, engine):
    """Page 2 begins at the @PA; the full lines hold 55 to 75 characters (on
    the mean, none under 50) and are centred on A4; the date set to the right
    ends within two blank widths of the right margin; the heading's two lines
    are on the baselines of their size."""
    problems = []
    pages = pdf_pages(pdf)
    if len(pages) != 2 or not pages[1] or pages[1][0]["text"] != second[0]:
        return [f"{engine}: page 2 does not begin at the @PA: "
                f"{[p[0]['text'] if p else None for p in pages]}"]
    lines = page_lines_of(pages[0])
    body = [line for line in lines if line[0]["text"].startswith("Odstavec1") or
            line[0]["text"] in VOCABULARY]
    full = body[:-1]
    right = max(line[-1]["x1"] for line in full)
    left = min(line[0]["x0"] for line in full)
    counts = [len(" ".join(word["text"] for word in line)) for line in full]
    if not counts or not 55 <= sum(counts) / len(counts) <= 75 or min(counts) < 50:
        problems.append(f"{engine}: {counts} characters in the full lines, not 55 to 75")
    if abs((left + right) / 2 - A4_WIDTH / 2) > 2:
        problems.append(f"{engine}: the measure {left:.1f}-{right:.1f}pt is not centred on A4")
    date = next((line for line in lines if line[0]["text"] == "V"), None)
    if date is None or right - date[-1]["x1"] > 2 * BLANK_WIDTH:
        end = date[-1]["x1"] if date else None
        problems.append(f"{engine}: the date ends at {end}, the margin is at {right:.1f}pt")
    heading = [line for line in lines if line[0]["text"].startswith("Velk") or
               line[0]["text"] == "na"][:2]
    if len(heading) != 2 or heading[1][0]["y1"] - heading[0][0]["y1"] < 1.15 * 17.28 - 0.4:
        problems.append(f"{engine}: the heading's lines are "
                        f"{[line[0]['y1'] for line in heading]}")
    return problems


def check_long(pdf, paragraphs, engine):
    """No widow, no orphan, no line ending in a one-letter word, the first
    baseline at one height on every page, at most 30 lines a page, page 1
    ending where @PA stands."""
    problems = []
    pages = pdf_pages(pdf)
    owner = {}
    for number, words in enumerate(paragraphs):
        owner[words[0]] = number
    tops = set()
    for page_number, words in enumerate(pages, 1):
        lines = page_lines_of(words)
        if not lines:
            continue
        tops.add(round(lines[0][0]["y1"], 1))
        if len(lines) > 30:
            problems.append(f"{engine}: page {page_number} has {len(lines)} lines")
        for index, line in enumerate(lines):
            # The last line of a paragraph ends where the document does.
            if index + 1 < len(lines):
                following = lines[index + 1][0]["text"]
            else:
                later = sorted(pages[page_number], key=lambda w: (w["y1"], w["x0"])) \
                    if page_number < len(pages) else []
                following = later[0]["text"] if later else None
            ends_paragraph = following is None or following in owner
            if line[-1]["text"] in ONE_LETTER_WORDS and not ends_paragraph:
                problems.append(f"{engine}: a line of page {page_number} ends in "
                                f"'{line[-1]['text']}'")
        # A paragraph's first line alone at the bottom (an orphan), its last
        # line alone at the top (a widow).
        last_start = lines[-1][0]["text"]
        if last_start in owner and len(paragraphs[owner[last_start]]) > 12 and page_number < len(pages):
            problems.append(f"{engine}: page {page_number} ends with the first line of "
                            f"{last_start}")
        if page_number > 1 and lines[0][0]["text"] not in owner and len(lines) > 1 and \
                lines[1][0]["text"] in owner:
            problems.append(f"{engine}: page {page_number} begins with a last line alone")
    if len(tops) > 1:
        problems.append(f"{engine}: the first baselines of the pages are at {sorted(tops)}")
    break_page = next((n for n, words in enumerate(pages) if any(
        w["text"] == paragraphs[21][0] for w in words)), None)
    if break_page is None or pages[break_page][0]["text"] != paragraphs[21][0]:
        problems.append(f"{engine}: the @PA does not begin a page")
    return problems[:6]


def gray_image(pdf, folder, resolution=144):
    """Page 1 as rows of gray values (0 black, 255 white), and the scale."""
    base = os.path.join(folder, "page")
    subprocess.run(["pdftoppm", "-gray", "-r", str(resolution), "-f", "1", "-l", "1", pdf, base],
                   check=True)
    name = next(n for n in os.listdir(folder) if n.startswith("page") and n.endswith(".pgm"))
    with open(os.path.join(folder, name), "rb") as image:
        data = image.read()
    header = re.match(rb"P5\s+(\d+)\s+(\d+)\s+255\s", data)
    width, height = int(header.group(1)), int(header.group(2))
    pixels = data[header.end():]
    rows = [pixels[row * width:(row + 1) * width] for row in range(height)]
    return rows, resolution / 72


def has_rule_under(rows, scale, word):
    """A row of dark pixels across the word, between its baseline and a
    little below its box."""
    x0, x1 = int(word["x0"] * scale) + 2, int(word["x1"] * scale) - 2
    for y in range(int((word["y1"] - 4) * scale), int((word["y1"] + 2) * scale)):
        row = rows[y][x0:x1]
        if row and sum(1 for value in row if value < 128) > 0.9 * len(row):
            return True
    return False


def check_underline(pdf, folder, engine):
    words = {word["text"]: word for word in pdf_pages(pdf)[0]}
    rows, scale = gray_image(pdf, folder)
    problems = []
    if "podtrzene" not in words or not has_rule_under(rows, scale, words["podtrzene"]):
        problems.append(f"{engine}: no rule under the underlined word")
    if "kurziva" not in words or has_rule_under(rows, scale, words["kurziva"]):
        problems.append(f"{engine}: a rule under the italic word")
    fonts = dict(pdf_fonts(pdf))
    if any(font_kind(name)[1] != "up" for _, name in fonts.get("podtrzene", ())):
        problems.append(f"{engine}: the underlined word is slanted: {fonts['podtrzene']}")
    if not any(font_kind(name)[1] == "it" for _, name in fonts.get("kurziva", ())):
        problems.append(f"{engine}: the italic word is not italic: {fonts.get('kurziva')}")
    return problems


# The report in a box 7cm wide: the date set to the right stays one line.
NARROW_DOCUMENTS = {
    "wrap-latex": "\\documentclass{article}\\usepackage{morvalik}\\pagestyle{empty}"
                  "\\begin{document}\\begin{minipage}{7cm}\\morvalikinput{document.tex}"
                  "\\end{minipage}\\end{document}",
    "plain": "\\input morvalik \\nopagenumbers \\vbox{\\hsize=7cm \\morvalikinput{document.tex}}\\bye",
}


def check_narrow(pdf, engine):
    for line in page_lines_of(pdf_pages(pdf)[0]):
        texts = [word["text"] for word in line]
        if "Praze" in texts:
            if not normal_text(" ".join(texts)).replace(" ", "").endswith("března"):
                return [f"{engine}: the date set to the right breaks in 7cm: {texts}"]
            return []
    return [f"{engine}: no date in the narrow report"]


def typewriter_lines(pdf):
    """The lines of a PDF in the typewriter layout as pdftotext -layout reads
    them, on the grid of its columns (-fixed, the width of a character, from
    the left edge of the text), accents composed, the pages one after another."""
    first, second = pdf_pages(pdf)[0][:2]
    # The pitch: the first word and its blank, in TeX points.
    column = (second["x0"] - first["x0"]) / (len(first["text"]) + 1) * 72.27 / 72
    text = subprocess.run(["pdftotext", "-layout", "-fixed", f"{column:.4f}", "-x",
                           f"{first['x0']:.0f}", "-y", "0", "-W", "600", "-H", "850", pdf, "-"],
                          check=True, stdout=subprocess.PIPE).stdout.decode("utf-8")
    # (The dotless i under a built accent is an i.)
    text = re.sub("ı(?=[\u0300-\u036f])", "i", unicodedata.normalize("NFD", text))
    text = unicodedata.normalize("NFC", text.replace("\f", ""))
    return [line.rstrip() for line in text.split("\n")]


def check_typewriter(pdf, expected_text, engine):
    """Every line of the text flavour, blanks and all, where pdftotext puts
    it; the empty lines of the page may be more (a page break)."""
    wanted = [line.rstrip().replace("\u00A0", " ") for line in
              expected_text.replace("\f", "").split("\n")]
    shown = [line for line in typewriter_lines(pdf)]
    wanted_lines = [line for line in wanted if line]
    shown_lines = [line for line in shown if line]
    if wanted_lines != shown_lines:
        different = [(a, b) for a, b in zip(wanted_lines, shown_lines) if a != b]
        return [f"{engine}: {len(different)} of {len(wanted_lines)} lines differ from the text "
                f"flavour's, first {different[:1]}"]
    return []


def page_job(job):
    folder, engine, wrapper, kind, expected, environment = job
    if kind == "typewriter":
        command = tex_command(engine, wrapper, "document.tex")
        option = ("\\PassOptionsToPackage{typewriter}{morvalik}" if wrapper == "wrap-latex"
                  else "\\def\\morvaliklayout{typewriter}")
        command[-1] = option + command[-1]
        pdf, problems = typeset(folder, command, environment)
        return problems if pdf is None else check_typewriter(pdf, expected, engine)
    if kind == "narrow":
        source = NARROW_DOCUMENTS.get(wrapper, NARROW_DOCUMENTS["plain"])
        command = [engine, "-halt-on-error", "-interaction=nonstopmode", "-jobname=typeset",
                   "\\hyphenpenalty=10000 " + source]
        pdf, problems = typeset(folder, command, environment)
        return problems if pdf is None else check_narrow(pdf, engine)
    pdf, problems = typeset(folder, tex_command(engine, wrapper, "document.tex"), environment)
    if pdf is None:
        return problems
    if kind == "report":
        return check_report(pdf, *expected, engine)
    if kind == "long":
        return check_long(pdf, expected, engine)
    if kind == "underline":
        return check_underline(pdf, folder, engine)
    if kind == "frame":
        return check_frame(pdf, folder, engine)
    return []


def run_page(morvalik, tables_dir, source_dir):
    missing = missing_tex_tools() + [tool for tool in ("pdftoppm",) if shutil.which(tool) is None]
    if missing:
        return skip_or_fail(missing, "TeX or the PDF tools are")
    failures = Failures()
    PAGE_SAMPLES.append(load_script(os.path.join(source_dir, "examples", "make_samples.py"),
                                    "samples"))
    environment = dict(os.environ, TEXINPUTS=os.pathsep.join(
        [os.path.join(source_dir, "tex"), os.path.join(source_dir, "examples"), ""]))
    report, first, second = report_document()
    examples = os.path.join(source_dir, "examples")
    with open(os.path.join(examples, "letter-kamenicky.602"), "rb") as sample:
        letter = sample.read()
    with open(os.path.join(examples, "letter-kamenicky.expected.txt"), encoding="utf-8") as text:
        letter_text = text.read()
    long, paragraphs = long_document()
    documents = {"report": (report, (first, second)), "long": (long, paragraphs),
                 "narrow": (report, None), "underline": (underline_document(), None),
                 "frame": (frame_document(), None),
                 "typewriter": (letter, letter_text),
                 "superscript": (superscript_document(), None)}
    with tempfile.TemporaryDirectory() as scratch:
        tasks = []
        for flavour in TEX_FLAVOURS:
            for engine, wrapper in ENGINES[flavour]:
                for kind, (data, expected) in documents.items():
                    folder = os.path.join(scratch, str(len(tasks)))
                    os.mkdir(folder)
                    with open(os.path.join(folder, "document.602"), "wb") as document:
                        document.write(data)
                    status = convert(morvalik, os.path.join(folder, "document.602"),
                                     os.path.join(tables_dir, f"kamenicky-{flavour}.tab"),
                                     os.path.join(folder, "document.tex"))
                    name = f"the {kind} document with kamenicky-{flavour} in {engine}"
                    if status != 0:
                        failures.add(name, f"morvalik ended with {status}")
                        continue
                    tasks.append((name, (folder, engine, wrapper, kind, expected, environment)))
        first_lua = next((i for i, task in enumerate(tasks) if task[1][1] == "lualatex"), None)
        for (name, _), problems in zip(tasks, run_jobs(lambda t: page_job(t[1]), tasks,
                                                        first_lua)):
            for problem in problems:
                failures.add(name, problem)
        print(f"typeset {len(tasks)} page documents")
    return failures.report()


# --- html ---


def chromium_command():
    return next((name for name in ("chromium", "chromium-browser") if shutil.which(name)), None)


def dump_dom(browser, page, profile):
    command = [browser, "--headless", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               f"--user-data-dir={profile}", "--dump-dom", "file://" + page]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, timeout=120)
    return result.returncode, result.stdout.decode("utf-8", "replace")


def html_page(page_wrapper, fragment_path, page_path):
    """The page as the README makes it: the wrapper, then the fragment."""
    with open(page_wrapper, encoding="utf-8") as wrapper, \
            open(fragment_path, encoding="utf-8") as fragment:
        text = wrapper.read() + fragment.read()
    with open(page_path, "w", encoding="utf-8") as page:
        page.write(text)


class DomText(html.parser.HTMLParser):
    """The text of the converted document in the DOM (the pre of the page),
    with the elements around each character; a <br> and an <hr> count."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.inside, self.stack, self.characters = False, [], []
        self.breaks, self.pages, self.dot_lines = 0, 0, []

    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        if tag == "body" and "morvalik" in attributes.get("class", "").split():
            self.inside = True
            return
        if not self.inside:
            return
        if tag == "br":
            self.breaks += 1
        elif tag == "span" and attributes.get("class", "").startswith("at-"):
            # A dot-command line: no line of the page.
            self.dot_lines.append(attributes["class"])
            self.stack.append("dot")
        elif tag == "span" and attributes.get("class") == "page":
            self.pages += 1
            self.characters.append(("\n", frozenset()))
            self.stack.append("page")
        else:
            name = f"span.{attributes.get('class')}" if tag == "span" else tag
            self.stack.append(name)

    def handle_endtag(self, tag):
        if tag == "body":
            self.inside = False
        elif self.inside and self.stack:
            self.stack.pop()

    def handle_data(self, data):
        if self.inside:
            elements = frozenset(self.stack)
            self.characters += [(character, elements) for character in data]

    def lines(self):
        lines, current = [], []
        for character, elements in self.characters:
            if character == "\n":
                lines.append(current)
                current = []
            elif character not in "\u00AD\u200C":
                current.append((" " if character == "\u00A0" else character, elements))
        lines.append(current)
        return lines


def check_dom(sample, content, lines, dom):
    parser = DomText()
    parser.feed(dom)
    shown = parser.lines()
    if sample == "charset":
        wanted = [word for line in lines for word in line.text().split()]
        found = [word for line in shown for word in "".join(c for c, _ in line).split()]
        difference = missing_in_order([w for w in wanted if w], found)
        return [f"text differs: {difference}"] if difference else []
    problems = []
    for number, (line, dom_line) in enumerate(zip(lines, shown), 1):
        text = "".join(character for character, _ in dom_line)
        if text != line.text():
            problems.append(f"line {number} is {text!r}, not {line.text()!r}")
            continue
        for glyph, (character, elements) in zip(line.glyphs, dom_line):
            if character.strip() and elements != glyph.html:
                problems.append(f"line {number}: '{character}' of {text.strip()[:30]!r} is "
                                f"inside {sorted(elements)}, not {sorted(glyph.html)}")
                break
    if len(shown) != len(lines):
        problems.append(f"{len(shown)} lines shown, {len(lines)} in the document")
    hard_line_ends = sum(1 for event in content.events if event[0] == "hard")
    if parser.breaks != hard_line_ends:
        problems.append(f"{parser.breaks} <br> for {hard_line_ends} hard line ends")
    return problems[:6]


def tidy_warnings(page):
    result = subprocess.run(["tidy", "-q", "-e", page], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return [line for line in result.stdout.decode("utf-8", "replace").splitlines() if line]


def print_job(browser, folder):
    """The page printed by Chromium: A4, and a page for each part between
    @PA lines (the report document has one)."""
    pdf = os.path.join(folder, "printed.pdf")
    command = [browser, "--headless", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               f"--user-data-dir={os.path.join(folder, 'profile')}", "--no-pdf-header-footer",
               f"--print-to-pdf={pdf}", "file://" + os.path.join(folder, "page.html")]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120)
    if not os.path.exists(pdf):
        return ["Chromium printed nothing"]
    info = subprocess.run(["pdfinfo", pdf], stdout=subprocess.PIPE).stdout.decode()
    pages = int(re.search(r"Pages:\s+(\d+)", info).group(1))
    size = re.search(r"Page size:\s+([\d.]+) x ([\d.]+)", info)
    problems = []
    if abs(float(size.group(1)) - 595.3) > 1 or abs(float(size.group(2)) - 841.9) > 1:
        problems.append(f"printed on {size.group(0)}, not A4")
    words = [page.split() for page in subprocess.run(
        ["pdftotext", pdf, "-"], stdout=subprocess.PIPE).stdout.decode().split("\f") if page.strip()]
    if pages != 2 or words[1][0] != "Odstavec2":
        problems.append(f"{pages} printed pages, page 2 begins with {words[1][:1] if pages > 1 else None}")
    return problems


def html_job(job):
    folder, browser, sample, content, lines = job
    page = os.path.join(folder, "page.html")
    if sample == "report":
        return print_job(browser, folder) + [f"tidy: {warning}" for warning in tidy_warnings(page)]
    status, dom = dump_dom(browser, page, os.path.join(folder, "profile"))
    if status != 0 or "morvalik" not in dom:
        return [f"{browser} ended with {status}"]
    problems = check_dom(sample, content, lines, dom)
    if shutil.which("tidy"):
        problems += [f"tidy: {warning}" for warning in tidy_warnings(page)[:3]]
    return problems


def run_html(morvalik, tables_dir, source_dir):
    browser = chromium_command()
    if browser is None:
        return skip_or_fail(["chromium"], "Chromium is")
    failures = Failures()
    examples = os.path.join(source_dir, "examples")
    samples = load_script(os.path.join(examples, "make_samples.py"), "samples")
    with tempfile.TemporaryDirectory() as scratch:
        jobs, names = [], []
        for code_page in CODE_PAGES:
            for sample, content in samples.samples(code_page).items():
                name = f"{sample}-{code_page} with {code_page}-html"
                folder = os.path.join(scratch, f"{sample}-{code_page}")
                os.mkdir(folder)
                fragment = os.path.join(folder, "document.html")
                if not convert_sample(morvalik, (examples, tables_dir), sample, code_page, "html",
                                      fragment, failures):
                    continue
                html_page(os.path.join(source_dir, "html", "page.html"), fragment,
                          os.path.join(folder, "page.html"))
                jobs.append((folder, browser, sample, content,
                             page_lines(samples, content, tex=False)))
                names.append(name)
        # The report of two pages, printed.
        PAGE_SAMPLES[:] = [samples]
        folder = os.path.join(scratch, "report")
        os.mkdir(folder)
        with open(os.path.join(folder, "report.602"), "wb") as document:
            document.write(report_document()[0])
        fragment = os.path.join(folder, "document.html")
        if convert(morvalik, os.path.join(folder, "report.602"),
                   os.path.join(tables_dir, "kamenicky-html.tab"), fragment) == 0:
            html_page(os.path.join(source_dir, "html", "page.html"), fragment,
                      os.path.join(folder, "page.html"))
            jobs.append((folder, browser, "report", None, None))
            names.append("the report printed from kamenicky-html")
        with open(os.path.join(source_dir, "html", "page.html"), encoding="utf-8") as wrapper:
            if wrapper.read().count("<title>Dokument</title>") != 1:
                failures.add("html/page.html", "no <title>Dokument</title> for the batch to fill")
        for name, problems in zip(names, run_jobs(html_job, jobs, 0)):
            for problem in problems:
                failures.add(name, problem)
        print(f"read {len(jobs)} pages in {browser}")
    return failures.report()


MODES = {"structure": run_structure, "text": run_text, "typeset": run_typeset,
         "page": run_page, "html": run_html}


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in MODES:
        print(__doc__)
        return 2
    mode, *paths = sys.argv[1:]
    return MODES[mode](*(os.path.abspath(path) for path in paths))


if __name__ == "__main__":
    sys.exit(main())
