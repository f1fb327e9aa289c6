#!/usr/bin/env python3
"""Writes the sample Text602 documents and their expected text.

    python3 examples/make_samples.py [DIRECTORY]

From each source (NAME.source.txt, UTF-8) it writes NAME-CODEPAGE.602 for the
three code pages, and NAME-CODEPAGE.expected.txt, the words that the typeset
document shows, one paragraph a line. It also writes charset-CODEPAGE.602, every
printable byte of the code page, and its expected text: the ASCII characters
and the Czech and Slovak letters, which every prepared table writes right.

Source notation:
- A line that begins with "@" is a dot-command line (it ends with CR LF).
  Every document gets "@CT n", its code page, as its first line.
- The text lines of a block (lines without an empty line between them) are
  one paragraph: they are joined by soft line ends (0x8D LF), and the last one
  ends with a hard line end (CR LF). An empty line is a hard line end of its own.
- [[-]] at the end of a line: a formatting hyphen (0xAD 0x8D LF) instead of
  the soft line end, which joins the word again; [[/]] at the end of a line: a
  hard line end instead of the soft one.
- [[b]] bold (2), [[i]] italic (4), [[u]] underline (19), [[w]] wide (15),
  [[t]] tall (16), [[big]] big (29), [[sup]] superscript (20), [[sub]]
  subscript (22), [[1]], [[3]], [[14]] the attribute codes without a visible
  effect: each switches its attribute on or off.
- [[~]] hard space (0xFE), [[tab]] TAB.
- [[end]] the end marker 0x1A; the rest of the source follows it in the file
  and is not part of the expected text.
"""
import os
import re
import sys

CODE_PAGES = {"kamenicky": 0, "cp852": 1, "koi8cs": 2}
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
MARKUP = re.compile(r"\[\[([^\]]*)\]\]")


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


def encode(text, code_page):
    codes = letter_codes(code_page)
    data = bytearray()
    for character in text:
        if character.isascii():
            data.append(ord(character))
        elif character in codes:
            data.append(codes[character])
        else:
            raise ValueError(f"{character!r} is not in the samples' alphabet")
    return bytes(data)


class Sample:
    """The document bytes and the expected text, built side by side."""

    def __init__(self, code_page):
        self.code_page = code_page
        self.data = bytearray(b"@CT %d\r\n" % CODE_PAGES[code_page])
        self.expected = []
        self.ended = False

    def add_text(self, text):
        position = 0
        for match in MARKUP.finditer(text):
            self.add_plain(text[position:match.start()])
            self.add_markup(match.group(1))
            position = match.end()
        self.add_plain(text[position:])

    def add_plain(self, text):
        self.data += encode(text, self.code_page)
        self.add_expected(text)

    def add_markup(self, name):
        if name in ATTRIBUTES:
            self.data.append(ATTRIBUTES[name])
        elif name == "~":
            self.data.append(0xFE)
            self.add_expected(" ")
        elif name == "tab":
            self.data.append(0x09)
            self.add_expected(" ")
        elif name == "end":
            self.data.append(0x1A)
            self.ended = True
        else:
            raise ValueError(f"unknown markup [[{name}]]")

    def add_line_end(self, line_end, expected):
        self.data += line_end
        self.add_expected(expected)

    def add_expected(self, text):
        if not self.ended:
            self.expected.append(text)

    def expected_text(self):
        paragraphs = "".join(self.expected).split("\n")
        lines = [" ".join(paragraph.split()) for paragraph in paragraphs]
        return "".join(line + "\n" for line in lines if line)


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
            sample.data += encode(line, code_page) + HARD_LINE_END
        elif line == "":
            sample.add_line_end(HARD_LINE_END, "\n")
        elif line.endswith("[[-]]"):
            sample.add_text(line[:-5])
            sample.add_line_end(HYPHEN_PAIR, "")
        elif line.endswith("[[/]]"):
            sample.add_text(line[:-5])
            sample.add_line_end(HARD_LINE_END, "\n")
        else:
            sample.add_text(line)
            following = next_text_line(lines, index)
            if following:
                sample.add_line_end(SOFT_LINE_END, " ")
            else:
                sample.add_line_end(HARD_LINE_END, "\n")
    return sample


def charset_sample(code_page):
    """Every byte from 0x21 to 0x7E and from 0x80 to 0xFF but the soft line
    end's mark, each followed by a space, sixteen to a line after a label such
    as "4x" (without it, the line of 0x40 would begin with "@")."""
    sample = Sample(code_page)
    letters = {byte: letter for letter, byte in letter_codes(code_page).items()}
    sample.add_text("Znaky kódové stránky")
    sample.add_line_end(HARD_LINE_END, "\n")
    sample.add_line_end(HARD_LINE_END, "\n")
    for row in range(0x20, 0x100, 16):
        sample.add_text(f"{row >> 4:X}x ")
        for byte in range(row, row + 16):
            if byte in (0x20, 0x7F, 0x8D):
                continue
            sample.data += bytes([byte, 0x20])
            if byte < 0x80:
                sample.add_expected(chr(byte) + " ")
            elif byte in letters:
                sample.add_expected(letters[byte] + " ")
        sample.add_line_end(SOFT_LINE_END, " ")
    sample.add_line_end(HARD_LINE_END, "\n")
    return sample


def write_sample(directory, name, sample):
    with open(os.path.join(directory, name + ".602"), "wb") as document:
        document.write(sample.data)
    with open(os.path.join(directory, name + ".expected.txt"), "w", encoding="utf-8",
              newline="\n") as expected:
        expected.write(sample.expected_text())


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    sources = os.path.dirname(os.path.abspath(__file__))
    for source_name in ("letter", "attributes"):
        with open(os.path.join(sources, source_name + ".source.txt"), encoding="utf-8") as source:
            text = source.read()
        for code_page in CODE_PAGES:
            write_sample(directory, f"{source_name}-{code_page}",
                         sample_from_source(text, code_page))
    for code_page in CODE_PAGES:
        write_sample(directory, f"charset-{code_page}", charset_sample(code_page))


if __name__ == "__main__":
    main()
