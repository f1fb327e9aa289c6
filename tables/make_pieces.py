#!/usr/bin/env python3
"""Writes the pieces of the prepared replacement tables as table text.

    python3 tables/make_pieces.py [DIRECTORY]

A prepared table is three pieces put one after another, each line one entry:

    low-FLAVOUR.txt            entries 0 to 127: control bytes, attribute
                               openings, ASCII with the TeX specials escaped
    high-CODEPAGE-FLAVOUR.txt  entries 128 to 255: the upper half of the code page
    closing-FLAVOUR.txt        entries 256 to 288: the attribute closings

The committed pieces are what the build uses; this script writes them from one
set of rules, so that a fix is made once. Edit the rules below, run it, and
review the diff of the pieces. A test fails while the pieces and this script
disagree, so that a piece edited by hand is not overwritten by the next run.
An entry may hold at most 50 bytes; the script refuses a longer one.

Flavours:
    plain    ASCII only, for pdftex (plain TeX) and pdfcsplain: letters as
             accent macros, attributes as plain font switches in groups
    csplain  Czech and Slovak letters as UTF-8 (what pdfcsplain reads), other
             characters as in plain, sizes through csplain's \\letfont
    latex    letters and the symbols LaTeX knows as UTF-8, attributes as LaTeX
             declarations in groups, for pdflatex (T1) and lualatex
"""
import os
import sys
import unicodedata

FLAVOURS = ("plain", "csplain", "latex")
CODE_PAGES = ("kamenicky", "cp852", "koi8cs")
MAX_ENTRY_LENGTH = 50

# --- Code pages: each maps a byte from 128 to 255 to a character or None. ---

# Kamenický is the DOS layout of code page 437 with the Czech and Slovak
# letters put into 0x80 to 0xAB and the section sign into 0xAD.
KAMENICKY_LETTERS = "ČüéďäĎŤčěĚĹÍľĺÄÁÉžŽôöÓůÚýÖÜŠĽÝŘťáíóúňŇŮÔšřŕŔ"

# KOI8-ČS: the small letters; each capital lies 0x20 above its small letter.
KOI8CS_SMALL = {
    0xC1: "á", 0xC3: "č", 0xC4: "ď", 0xC5: "ě", 0xC6: "ŕ", 0xC8: "ü", 0xC9: "í",
    0xCA: "ů", 0xCB: "ĺ", 0xCC: "ľ", 0xCD: "ö", 0xCE: "ň", 0xCF: "ó", 0xD0: "ô",
    0xD1: "ä", 0xD2: "ř", 0xD3: "š", 0xD4: "ť", 0xD5: "ú", 0xD7: "é", 0xD9: "ý",
    0xDA: "ž",
}

# Two bytes mean the same in every Text602 document, whatever its code page:
# 0x8D marks a soft line end (the LF after it makes the line break), and 0xFE
# is a hard space.
SOFT_LINE_END_MARK = 0x8D
HARD_SPACE = 0xFE
TIE = "\0tie"


def kamenicky():
    upper = {byte: bytes([byte]).decode("cp437") for byte in range(128, 256)}
    for offset, letter in enumerate(KAMENICKY_LETTERS):
        upper[0x80 + offset] = letter
    upper[0xAD] = "§"
    return upper


def cp852():
    return {byte: bytes([byte]).decode("cp852") for byte in range(128, 256)}


def koi8cs():
    upper = {byte: None for byte in range(128, 256)}
    for byte, letter in KOI8CS_SMALL.items():
        upper[byte] = letter
        upper[byte + 0x20] = letter.upper()
    return upper


def upper_half(code_page):
    upper = {"kamenicky": kamenicky, "cp852": cp852, "koi8cs": koi8cs}[code_page]()
    upper[SOFT_LINE_END_MARK] = None
    upper[HARD_SPACE] = TIE
    return upper


# --- Characters into TeX, one function per flavour. ---

# Accents that plain TeX defines, by the combining mark of the decomposition.
# Plain TeX has no ring accent macro: the ring is character 23 of the text fonts.
PLAIN_ACCENTS = {
    "\u0301": "\\'{%s}", "\u0300": "\\`{%s}", "\u0302": "\\^{%s}", "\u0308": '\\"{%s}',
    "\u0303": "\\~{%s}", "\u030C": "\\v{%s}", "\u0306": "\\u{%s}", "\u030B": "\\H{%s}",
    "\u0327": "\\c{%s}", "\u0307": "\\.{%s}", "\u030A": "{\\accent23 %s}",
}

# Characters with a plain TeX form of their own, or a close equivalent. Plain
# TeX has no ogonek, no barred d and no currency sign; box drawing and block
# characters (U+2500 to U+259F) write nothing, since proportional type cannot
# line them up.
PLAIN_SYMBOLS = {
    "§": "{\\S}", "ß": "{\\ss}", "Ł": "{\\L}", "ł": "{\\l}", "«": "$\\ll$", "»": "$\\gg$",
    "¼": "1/4", "Đ": "D", "đ": "d", "¤": "", "\u00A0": "~", "\u00AD": "\\-",
    "α": "$\\alpha$", "Γ": "$\\Gamma$", "π": "$\\pi$", "Σ": "$\\Sigma$", "σ": "$\\sigma$",
    "µ": "$\\mu$", "τ": "$\\tau$", "Φ": "$\\Phi$", "Θ": "$\\Theta$", "Ω": "$\\Omega$",
    "δ": "$\\delta$", "∞": "$\\infty$", "φ": "$\\phi$", "ε": "$\\varepsilon$",
    "∩": "$\\cap$", "≡": "$\\equiv$", "±": "$\\pm$", "≥": "$\\ge$", "≤": "$\\le$",
    "⌠": "", "⌡": "", "÷": "$\\div$", "≈": "$\\approx$", "°": "$^\\circ$",
    "∙": "$\\cdot$", "·": "$\\cdot$", "√": "$\\surd$", "ⁿ": "$^n$", "²": "$^2$",
    "×": "$\\times$", "¬": "$\\neg$",
    "´": "\\'{}", "˝": "\\H{}", "ˇ": "\\v{}", "˘": "\\u{}", "¸": "\\c{}", "¨": '\\"{}',
    "˙": "\\.{}", "˛": "",
}

# What csplain reads as UTF-8: its Czech and Slovak alphabet and a few signs.
CSPLAIN_UTF8 = set("ÁáÉéÍíÓóÚúÝýÔôÄäÖöÜüČčĎďĚěĹĺĽľŇňŘřŠšŤťŮůŽžŔŕ§ßŁł«»")

# Signs that LaTeX's UTF-8 input knows (with T1 and the text companion
# encoding); the letters of all three code pages are known as well.
LATEX_UTF8_SIGNS = set("§ß«»¼µ±÷°·²¬¤×´˝˛ˇ˘¸¨˙")


def plain_text(character):
    if character in PLAIN_SYMBOLS:
        return PLAIN_SYMBOLS[character]
    if 0x2500 <= ord(character) <= 0x259F:
        return ""
    parts = unicodedata.normalize("NFD", character)
    if len(parts) == 2 and parts[0].isascii() and parts[1] in PLAIN_ACCENTS:
        base = "\\i" if parts[0] == "i" else parts[0]
        return PLAIN_ACCENTS[parts[1]] % base
    if len(parts) == 2 and parts[1] == "\u0328":
        return parts[0]
    raise ValueError(f"no plain TeX form for {character!r} (U+{ord(character):04X})")


def csplain_text(character):
    return character if character in CSPLAIN_UTF8 else plain_text(character)


def latex_text(character):
    if character in LATEX_UTF8_SIGNS:
        return character
    if unicodedata.category(character).startswith("L") and ord(character) < 0x180:
        return character
    return plain_text(character)


CHARACTER_FORMS = {"plain": plain_text, "csplain": csplain_text, "latex": latex_text}

# --- Entries 0 to 127 and 256 to 288. ---

# A hard line end (CR LF) becomes an empty line, so a new paragraph; a soft line
# end (0x8D LF) writes only the LF's line end, which TeX reads as a space.
LINE_END = "\r\n"

# The closing strings are single closing braces: the attributes are groups, and
# a group may hold a paragraph end, so an attribute that spans a hard line end
# still compiles. Italic correction only where it can stand, in a paragraph.
ITALIC_CLOSING = "\\ifhmode\\/\\fi}"

# code: (opening, closing) for each flavour; the codes 1, 3 and 14 have no
# visible effect and write nothing.
ATTRIBUTES = {
    "plain": {
        2: ("{\\bf ", "}"),
        4: ("{\\it ", ITALIC_CLOSING),
        19: ("{\\sl ", ITALIC_CLOSING),
        15: ("{\\font\\T=\\fontname\\tenrm\\space at12pt\\T ", "}"),
        16: ("{\\font\\T=\\fontname\\tenrm\\space at14.4pt\\T ", "}"),
        29: ("{\\font\\T=\\fontname\\tenrm\\space at17.28pt\\T ", "}"),
        20: ("\\leavevmode\\raise.6ex\\hbox{\\sevenrm ", "}"),
        22: ("\\leavevmode\\lower.3ex\\hbox{\\sevenrm ", "}"),
    },
    "csplain": {
        2: ("{\\bf ", "}"),
        4: ("{\\it ", ITALIC_CLOSING),
        19: ("{\\sl ", ITALIC_CLOSING),
        15: ("{\\letfont\\T\\font at12pt\\T ", "}"),
        16: ("{\\letfont\\T\\font at14.4pt\\T ", "}"),
        29: ("{\\letfont\\T\\font at17.28pt\\T ", "}"),
        20: ("\\leavevmode\\raise.6ex\\hbox{\\sevenrm ", "}"),
        22: ("\\leavevmode\\lower.3ex\\hbox{\\sevenrm ", "}"),
    },
    "latex": {
        2: ("{\\bfseries ", "}"),
        4: ("{\\itshape ", ITALIC_CLOSING),
        19: ("{\\slshape ", ITALIC_CLOSING),
        15: ("{\\large ", "}"),
        16: ("{\\Large ", "}"),
        29: ("{\\LARGE ", "}"),
        20: ("\\leavevmode\\raise.6ex\\hbox{\\scriptsize ", "}"),
        22: ("\\leavevmode\\lower.3ex\\hbox{\\scriptsize ", "}"),
    },
}

# The characters that TeX reads as commands, and those that the plain text
# fonts do not have (their slots hold other glyphs: < is an inverted
# exclamation mark, | a long dash).
SPECIALS = {
    "plain": {
        "#": "\\#", "$": "\\$", "%": "\\%", "&": "\\&", "_": "{\\tt\\char95}",
        "{": "$\\{$", "}": "$\\}$", "~": "{\\tt\\char126}", "^": "{\\tt\\char94}",
        "\\": "$\\backslash$", "<": "$<$", ">": "$>$", "|": "$|$",
    },
    "latex": {
        "#": "\\#", "$": "\\$", "%": "\\%", "&": "\\&", "_": "\\_", "{": "\\{", "}": "\\}",
        "~": "\\textasciitilde{}", "^": "\\textasciicircum{}", "\\": "\\textbackslash{}",
        "<": "\\textless{}", ">": "\\textgreater{}", "|": "\\textbar{}",
    },
}
SPECIALS["csplain"] = SPECIALS["plain"]


def low_entries(flavour):
    entries = [""] * 128
    entries[9] = " "
    entries[10] = LINE_END
    entries[13] = LINE_END
    for code, (opening, _) in ATTRIBUTES[flavour].items():
        entries[code] = opening
    for byte in range(32, 127):
        character = chr(byte)
        entries[byte] = SPECIALS[flavour].get(character, character)
    return entries


def high_entries(code_page, flavour):
    entries = []
    for byte in range(128, 256):
        character = upper_half(code_page)[byte]
        if character is None:
            entries.append("")
        elif character == TIE:
            entries.append("~")
        else:
            entries.append(CHARACTER_FORMS[flavour](character))
    return entries


def closing_entries(flavour):
    entries = [""] * 33
    for code, (_, closing) in ATTRIBUTES[flavour].items():
        entries[code] = closing
    return entries


# --- Table text. ---


def table_text_line(entry):
    """One entry as a line of table text, in the form that tab2txt writes."""
    data = entry.encode("utf-8")
    if len(data) > MAX_ENTRY_LENGTH:
        raise ValueError(f"entry {entry!r} is {len(data)} bytes long")
    items = []
    after_escape = False
    for value in data:
        # A digit right after a numeric escape would read back as part of it.
        escaped = value < 32 or (after_escape and 48 <= value <= 57)
        if escaped:
            items.append(f"#{value}".encode("ascii"))
        elif value == 35:
            items.append(b"##")
        else:
            items.append(bytes([value]))
        after_escape = escaped
    return b"".join(items) + b"\r\n"


def write_piece(directory, name, entries):
    with open(os.path.join(directory, name), "wb") as piece:
        piece.write(b"".join(table_text_line(entry) for entry in entries))


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for flavour in FLAVOURS:
        write_piece(directory, f"low-{flavour}.txt", low_entries(flavour))
        write_piece(directory, f"closing-{flavour}.txt", closing_entries(flavour))
        for code_page in CODE_PAGES:
            write_piece(directory, f"high-{code_page}-{flavour}.txt",
                        high_entries(code_page, flavour))


if __name__ == "__main__":
    main()
