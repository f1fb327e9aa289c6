#!/usr/bin/env python3
"""Writes the sample Text602 documents and their expected text.

    python3 examples/make_samples.py [DIRECTORY]

From each source (NAME.source.txt, UTF-8) it writes NAME-CODEPAGE.602 for the
three code pages, and NAME-CODEPAGE.expected.txt, what the text table of that
code page makes of it: the characters in UTF-8, LF for every line end. It also
writes charset-CODEPAGE.602, every printable byte of the code page, and its
expected text.

The tests load this script too: a Sample keeps, beside the document's bytes,
the document as a list of events (text, attribute switches, line ends), from
which they know what a typeset page and an HTML page must show.

Source notation:
- A line that begins with "@" is a dot-command line (it ends with CR LF).
  Every document gets "@CT n", its code page, as its first line.
- The text lines of a block (lines without an empty line between them) are
  one paragraph: they are joined by soft line ends (0x8D LF), and the last one
  ends with a hard line end (CR LF). An empty line is a hard line end of its own.
- [[-]] at the end of a line: a formatting hyphen (0xAD 0x8D LF) instead of
  the soft line end, which joins the word again; [[/]] at the end of a line: a
  hard line end instead of the soft one; [[.]] at the end of the last line: no
  line end at all.
- [[b]] bold (2), [[i]] italic (4), [[u]] underline (19), [[w]] wide (15),
  [[t]] tall (16), [[big]] big (29), [[sup]] superscript (20), [[sub]]
  subscript (22), [[1]], [[3]], [[14]] the attribute codes without a visible
  effect: each switches its attribute on or off.
- [[~]] hard space (0xFE), [[tab]] TAB, [[ff]] form feed (a page break).
- [[end]] the end marker 0x1A; the rest of the source follows it in the file
  and is not part of the expected text.
- Blanks are the document's own, runs and those at a line start included.
  Box drawing characters and ¼ stand for themselves where the code page has
  them; elsewhere a box is drawn with | + = and ¼ is written " 1/4".
"""
import functools
import os
import re
import sys
import unicodedata

CODE_PAGES = {"kamenicky": 0, "cp852": 1, "koi8cs": 2}
SOURCES = ("letter", "attributes", "hard")
KAMENICKY_LETTERS = "ČüéďäĎŤčěĚĹÍľĺÄÁÉžŽôöÓůÚýÖÜŠĽÝŘťáíóúňŇŮÔšřŕŔ"
# KOI8-ČS: the small letters; each capital lies 0x20 above its small letter.
KOI8CS_SMALL = {"á": 0xC1, "č": 0xC3, "ď": 0xC4, "ě": 0xC5, "ŕ": 0xC6, "ü": 0xC8, "í": 0xC9,
                "ů": 0xCA, "ĺ": 0xCB, "ľ": 0xCC, "ö": 0xCD, "ň": 0xCE, "ó": 0xCF, "ô": 0xD0,
                "ä": 0xD1, "ř": 0xD2, "š": 0xD3, "ť": 0xD4, "ú": 0xD5, "é": 0xD7, "ý": 0xD9,
                "ž": 0xDA}
CZECH_AND_SLOVAK = set("áäčďéěíĺľňóôöŕřšťúůüýž") | set("ÁÄČĎÉĚÍĹĽŇÓÔÖŔŘŠŤÚŮÜÝŽ")

ATTRIBUTES = {"b": 2, "i": 4, "u": 19, "w": 15, "t": 16, "big": 29, "sup": 20, "sub": 22,
              "1": 1, "3": 3, "14": 14}
HARD_LINE_END = b"\r\n"
SOFT_LINE_END = b"\x8d\n"
HYPHEN_PAIR = b"\xad\x8d\n"
SOFT_LINE_END_MARK = 0x8D
HARD_SPACE = 0xFE
FORM_FEED = 0x0C
MARKUP = re.compile(r"\[\[([^\]]*)\]\]")


@functools.cache
def letter_codes(code_page):
    """The Czech and Slovak letters of the code page: letter -> byte. The
    Kamenický ĺ is missing: its byte 0x8D is the soft line end's mark."""
    if code_page == "kamenicky":
        return {letter: 0x80 + index for index, letter in enumerate(KAMENICKY_LETTERS)
                if 0x80 + index != 0x8D}
    if code_page == "cp852":
        return {bytes([byte]).decode("cp852"): byte for byte in range(128, 256)
                if bytes([byte]).decode("cp852") in CZECH_AND_SLOVAK}
    codes = dict(KOI8CS_SMALL)
    codes.update({letter.upper(): byte + 0x20 for letter, byte in KOI8CS_SMALL.items()})
    return codes


def character_of(code_page, byte):
    """What a byte of the upper half is in the code page, or None."""
    letters = {code: letter for letter, code in letter_codes(code_page).items()}
    if byte in letters:
        return letters[byte]
    if code_page == "koi8cs" or byte == SOFT_LINE_END_MARK:
        return None
    if code_page == "kamenicky":
        return "§" if byte == 0xAD else bytes([byte]).decode("cp437")
    return bytes([byte]).decode("cp852")


@functools.cache
def sign_codes(code_page):
    """The box drawing characters and the quarter, where the code page has them."""
    if code_page == "koi8cs":
        return {}
    codes = {}
    for byte in range(128, 256):
        character = character_of(code_page, byte)
        if character and (is_box_drawing(character) or character == "¼"):
            codes.setdefault(character, byte)
    return codes


def encode(character, code_page):
    """The byte of a character in the code page, or None."""
    if character.isascii():
        return ord(character)
    return letter_codes(code_page).get(character, sign_codes(code_page).get(character))


def is_box_drawing(character):
    return 0x2500 <= ord(character) <= 0x259F


def box_stroke(character):
    """'|' for a box drawing character with a vertical stroke only, '+' for one
    where strokes meet, '=' for a horizontal line, '' for a block."""
    if not 0x2500 <= ord(character) <= 0x257F:
        return ""
    words = unicodedata.name(character).split()
    vertical = any(word in ("VERTICAL", "UP", "DOWN") for word in words)
    horizontal = any(word in ("HORIZONTAL", "LEFT", "RIGHT") for word in words)
    if vertical:
        return "+" if horizontal else "|"
    return "="


def fallback(character):
    """How a sign that the code page lacks is written in the sample instead."""
    if character == "¼":
        return " 1/4"
    if is_box_drawing(character):
        return box_stroke(character)
    raise ValueError(f"{character!r} is not in the samples' alphabet")


class Sample:
    """The document bytes and its events, built side by side. An event is a
    tuple: ("text", characters), ("attribute", name), ("hard",), ("soft",),
    ("hyphen",), ("form feed",), ("byte", value) for a byte given as such;
    the events after the end marker are not kept."""

    def __init__(self, code_page):
        self.code_page = code_page
        self.data = bytearray(b"@CT %d\r\n" % CODE_PAGES[code_page])
        self.events = []
        self.ended = False

    def add_event(self, *event):
        if not self.ended:
            self.events.append(event)

    def add_text(self, text):
        position = 0
        for match in MARKUP.finditer(text):
            self.add_plain(text[position:match.start()])
            self.add_markup(match.group(1))
            position = match.end()
        self.add_plain(text[position:])

    def add_plain(self, text):
        for character in text:
            code = encode(character, self.code_page)
            if code is None:
                self.add_plain(fallback(character))
            else:
                self.data.append(code)
                self.add_event("text", character)

    def add_dot_command(self, line):
        self.data += bytes(encode(character, self.code_page) for character in line)
        self.data += HARD_LINE_END

    def add_markup(self, name):
        if name in ATTRIBUTES:
            self.data.append(ATTRIBUTES[name])
            self.add_event("attribute", name)
        elif name == "~":
            self.data.append(HARD_SPACE)
            self.add_event("text", "\u00A0")
        elif name == "tab":
            self.data.append(0x09)
            self.add_event("text", "\t")
        elif name == "ff":
            self.data.append(FORM_FEED)
            self.add_event("form feed")
        elif name == "end":
            self.data.append(0x1A)
            self.ended = True
        else:
            raise ValueError(f"unknown markup [[{name}]]")

    def add_line_end(self, kind):
        self.data += {"hard": HARD_LINE_END, "soft": SOFT_LINE_END, "hyphen": HYPHEN_PAIR}[kind]
        self.add_event(kind)

    def add_byte(self, value):
        self.data.append(value)
        self.add_event("byte", value)

    def expected_text(self):
        """What a text table makes of the document."""
        parts = []
        for event in self.events:
            kind = event[0]
            if kind == "text":
                parts.append(event[1])
            elif kind in ("hard", "soft"):
                parts.append("\n")
            elif kind == "hyphen":
                # The word is joined again.
                pass
            elif kind == "form feed":
                parts.append("\f")
            elif kind == "byte":
                parts.append(byte_text(self.code_page, event[1]))
        return "".join(parts)


def byte_text(code_page, value):
    """What a text table writes for a byte given as such."""
    if value == 0x20 or 0x21 <= value <= 0x7E:
        return chr(value)
    if value == HARD_SPACE:
        return "\u00A0"
    if value < 0x80:
        return ""
    return character_of(code_page, value) or ""


def next_text_line(lines, index):
    """The next line that is not a dot command, or None at the end."""
    for line in lines[index + 1:]:
        if not line.startswith("@"):
            return line
    return None


def sample_from_source(source, code_page):
    sample = Sample(code_page)
    lines = source.rstrip("\n").split("\n")
    for index, line in enumerate(lines):
        if line.startswith("@"):
            sample.add_dot_command(line)
        elif line == "":
            sample.add_line_end("hard")
        elif line.endswith("[[-]]"):
            sample.add_text(line[:-5])
            sample.add_line_end("hyphen")
        elif line.endswith("[[/]]"):
            sample.add_text(line[:-5])
            sample.add_line_end("hard")
        elif line.endswith("[[.]]"):
            sample.add_text(line[:-5])
        else:
            sample.add_text(line)
            following = next_text_line(lines, index)
            sample.add_line_end("soft" if following else "hard")
    return sample


def charset_sample(code_page):
    """Every byte from 0x21 to 0x7E and from 0x80 to 0xFF but the soft line
    end's mark, each followed by a space, sixteen to a line after a label such
    as "4x" (without it, the line of 0x40 would begin with "@")."""
    sample = Sample(code_page)
    sample.add_text("Znaky kódové stránky")
    sample.add_line_end("hard")
    sample.add_line_end("hard")
    for row in range(0x20, 0x100, 16):
        sample.add_text(f"{row >> 4:X}x ")
        for byte in range(row, row + 16):
            if byte in (0x20, 0x7F, SOFT_LINE_END_MARK):
                continue
            sample.add_byte(byte)
            sample.add_byte(0x20)
        sample.add_line_end("soft")
    sample.add_line_end("hard")
    return sample


def samples(code_page):
    """Every sample of a code page: name -> Sample."""
    folder = os.path.dirname(os.path.abspath(__file__))
    result = {}
    for name in SOURCES:
        with open(os.path.join(folder, name + ".source.txt"), encoding="utf-8") as source:
            result[name] = sample_from_source(source.read(), code_page)
    result["charset"] = charset_sample(code_page)
    return result


def write_sample(directory, name, sample):
    with open(os.path.join(directory, name + ".602"), "wb") as document:
        document.write(sample.data)
    with open(os.path.join(directory, name + ".expected.txt"), "w", encoding="utf-8",
              newline="\n") as expected:
        expected.write(sample.expected_text())


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for code_page in CODE_PAGES:
        for name, sample in samples(code_page).items():
            write_sample(directory, f"{name}-{code_page}", sample)


if __name__ == "__main__":
    main()
