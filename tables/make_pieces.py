#!/usr/bin/env python3
"""Writes the pieces of the prepared replacement tables as table text.

    python3 tables/make_pieces.py [DIRECTORY]

A prepared table is three pieces put one after another, each line one entry:

    low-FLAVOUR.txt            entries 0 to 127: control bytes, attribute
                               openings, ASCII with the specials escaped
    high-CODEPAGE-FLAVOUR.txt  entries 128 to 255: the upper half of the code page
    closing-FLAVOUR.txt        entries 256 to 288: the attribute closings

The committed pieces are what the build uses; this script writes them from one
set of rules, so that a fix is made once. Edit the rules below, run it, and
review the diff of the pieces. A test fails while the pieces and this script
disagree, so that a piece edited by hand is not overwritten by the next run.
An entry may hold at most 50 bytes; the script refuses a longer one.

Flavours:
    plain    TeX in ASCII only, for pdftex (plain TeX) and pdfcsplain: letters
             as accent macros
    csplain  the Czech and Slovak letters as UTF-8 (what pdfcsplain reads),
             other characters as in plain
    latex    letters and the signs LaTeX knows as UTF-8, for pdflatex and
             lualatex
    text     UTF-8 plain text: the characters themselves, no attributes
    html     an HTML5 fragment in UTF-8: the attributes as elements

The three TeX flavours write the same attribute declarations (\\bfseries,
\\itshape, \\large, ...); the LaTeX kernel defines them, and tex/morvalik.tex
defines them for plain TeX and csplain. tex/morvalik.sty and tex/morvalik.tex
read a converted document through \\morvalikinput, which gives its blanks and
quotes their meaning (a run of blanks keeps its width), so every blank of the
document is written as a space and every double quote as itself; no other
entry may hold a space (but for TeX's control space) or a double quote.
"""
import os
import sys
import unicodedata

TEX_FLAVOURS = ("plain", "csplain", "latex")
FLAVOURS = TEX_FLAVOURS + ("text", "html")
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
    """Byte -> character; the hard space is the no-break space, and the soft
    line end's mark is None (the entry of a flavour says what it writes)."""
    upper = {"kamenicky": kamenicky, "cp852": cp852, "koi8cs": koi8cs}[code_page]()
    upper[SOFT_LINE_END_MARK] = None
    upper[HARD_SPACE] = "\u00A0"
    return upper


def is_box_drawing(character):
    return 0x2500 <= ord(character) <= 0x259F


# The arms of a box drawing character, from its name: "DOUBLE DOWN AND
# RIGHT", "VERTICAL SINGLE AND LEFT DOUBLE", ...
ARM_WORDS = {"UP": "U", "DOWN": "D", "LEFT": "L", "RIGHT": "R", "VERTICAL": "UD",
             "HORIZONTAL": "LR"}
WEIGHTS = {"LIGHT": "1", "SINGLE": "1", "DOUBLE": "2"}
# The blocks: full, upper and lower half, left and right half, shades.
BLOCKS = {"█": "f", "▀": "u", "▄": "d", "▌": "l", "▐": "r", "░": "1", "▒": "2", "▓": "3"}


def box_arms(character):
    """The weights of the arms up, down, left, right ("0" none, "1" single,
    "2" double) of a box drawing character, as four digits."""
    words = unicodedata.name(character).split()[2:]
    arms = dict.fromkeys("UDLR", "0")
    if words[0] in WEIGHTS:
        for word in words[1:]:
            for arm in ARM_WORDS.get(word, ""):
                arms[arm] = WEIGHTS[words[0]]
        return "".join(arms.values())
    pending = []
    for word in words:
        if word in ARM_WORDS:
            pending += ARM_WORDS[word]
        elif word in WEIGHTS:
            for arm in pending:
                arms[arm] = WEIGHTS[word]
            pending = []
    return "".join(arms.values())


def tex_box_drawing(character):
    """A box drawing character as a cell of morvalik.sty's and morvalik.tex's
    typewriter grid, with the character's code for the PDF's text."""
    code = f"{ord(character):04X}"
    if character in BLOCKS:
        return f"\\morvalikblock{{{code}}}{{{BLOCKS[character]}}}"
    return f"\\morvalikbox{{{code}}}{{{box_arms(character)}}}"


# --- Characters into TeX. ---

# Accents that plain TeX defines, by the combining mark of the decomposition.
# \r (the ring) is defined by csplain and, where it is missing, by morvalik.tex;
# so is \ogonek.
PLAIN_ACCENTS = {
    "\u0301": "\\'{%s}", "\u0300": "\\`{%s}", "\u0302": "\\^{%s}", "\u0308": '\\"{%s}',
    "\u0303": "\\~{%s}", "\u030C": "\\v{%s}", "\u0306": "\\u{%s}", "\u030B": "\\H{%s}",
    "\u0327": "\\c{%s}", "\u0307": "\\.{%s}", "\u030A": "\\r{%s}", "\u0328": "\\ogonek{%s}",
}

# Characters with a plain TeX form of their own, or a close equivalent. Plain
# TeX has no barred d and no currency sign (⊗ stands for it). The quarter is built from small
# digits (and reads 1¼ in the PDF's text, see with_own_text below).
PLAIN_SYMBOLS = {
    "§": "{\\S}", "ß": "{\\ss}", "Ł": "{\\L}", "ł": "{\\l}", "«": "$\\ll$", "»": "$\\gg$",
    "¼": "\\morvaliksup1/{\\scriptsize4}", "Đ": "D", "đ": "d", "¤": "$\\otimes$", "\u00A0": "~", "\u00AD": "\\-",
    "α": "$\\alpha$", "Γ": "$\\Gamma$", "π": "$\\pi$", "Σ": "$\\Sigma$", "σ": "$\\sigma$",
    "µ": "$\\mu$", "τ": "$\\tau$", "Φ": "$\\Phi$", "Θ": "$\\Theta$", "Ω": "$\\Omega$",
    "δ": "$\\delta$", "∞": "$\\infty$", "φ": "$\\varphi$", "ε": "$\\varepsilon$",
    "∩": "$\\cap$", "≡": "$\\equiv$", "±": "$\\pm$", "≥": "$\\ge$", "≤": "$\\le$",
    "⌠": "", "⌡": "", "÷": "$\\div$", "≈": "$\\approx$", "°": "\\morvaliksup{$\\circ$}",
    "∙": "$\\cdot$", "·": "$\\cdot$", "√": "$\\surd$", "ⁿ": "\\morvaliksup{$n$}", "²": "\\morvaliksup{2}",
    "×": "$\\times$", "¬": "$\\neg$",
    "´": "\\'{}", "˝": "\\H{}", "ˇ": "\\v{}", "˘": "\\u{}", "¸": "\\c{\\space}", "¨": '\\"{}',
    "˙": "\\.{\\relax}", "˛": "\\ogonek{}",
}
# (The cedilla stands under a blank, as LaTeX sets it, and not over nothing,
# where plain TeX's is as wide as nothing; csplain's \. reads an empty
# argument as an i.)

# What csplain reads as UTF-8: its Czech and Slovak alphabet and a few signs.
# (Not Ł ł: csplain's fonts have no glyph for them, and builds them.)
CSPLAIN_UTF8 = set("ÁáÉéÍíÓóÚúÝýÔôÄäÖöÜüČčĎďĚěĹĺĽľŇňŘřŠšŤťŮůŽžŔŕ§ß«»")

# Signs that LaTeX's UTF-8 input knows (with T1 and the text companion
# encoding); the letters of all three code pages are known as well.
LATEX_UTF8_SIGNS = set("§ß«»¼µ±÷°·²¬¤×´˝˛ˇ˘¸¨˙")


# The text of the PDF. A sign that TeX draws from other glyphs (an accent
# over a letter, a fraction, plain TeX's ł) or from a math font whose glyph
# stands for another character (◦ for °, 2 for ², ≪ for «) carries its own
# character as the PDF's text: \morvaliktext{CODE}{...} (morvalik.tex and
# morvalik.sty) makes it an ActualText span. The Czech and Slovak letters,
# which the fonts of every flavour have as glyphs, stay as they are, so that
# their words are still hyphenated. A raised sign is a raised box
# (\morvaliksup), not a math superscript, which the PDF's text would put on
# a line of its own.
CZECH_SLOVAK = set("ÁáÉéÍíÓóÚúÝýÔôÄäÖöÜüČčĎďĚěĹĺĽľŇňŘřŠšŤťŮůŽžŔŕ")
OWN_TEXT_NOT_NEEDED = {"", "~", "\\-", "{\\S}", "{\\ss}"}


def with_own_text(character, tex):
    if tex in OWN_TEXT_NOT_NEEDED or character in CZECH_SLOVAK:
        return tex
    return "\\morvaliktext{%04X}{%s}" % (ord(character), tex)


def plain_text(character):
    if character in PLAIN_SYMBOLS:
        return with_own_text(character, PLAIN_SYMBOLS[character])
    if is_box_drawing(character):
        return tex_box_drawing(character)
    parts = unicodedata.normalize("NFD", character)
    if len(parts) == 2 and parts[0].isascii() and parts[1] in PLAIN_ACCENTS:
        base = "\\i" if parts[0] == "i" else parts[0]
        return with_own_text(character, PLAIN_ACCENTS[parts[1]] % base)
    raise ValueError(f"no plain TeX form for {character!r} (U+{ord(character):04X})")


def csplain_text(character):
    return character if character in CSPLAIN_UTF8 else plain_text(character)


def latex_text(character):
    if character in LATEX_UTF8_SIGNS:
        return character
    if unicodedata.category(character).startswith("L") and ord(character) < 0x180:
        return character
    return plain_text(character)


def text_text(character):
    return character


def html_text(character):
    if character == "\u00A0":
        return "&nbsp;"
    if character == "\u00AD":
        return "&shy;"
    return character


CHARACTER_FORMS = {"plain": plain_text, "csplain": csplain_text, "latex": latex_text,
                   "text": text_text, "html": html_text}

# --- Entries 0 to 127 and 256 to 288. ---

# The line ends. The converter writes entry 13 then entry 10 for a hard line
# end (CR LF) and entry 141 then entry 10 for a soft one (0x8D LF).
#
# TeX: a hard line end ends the line with a strut, which gives the line the
# height and depth of its size, and an empty line, which ends the paragraph;
# on an empty document line the strut alone makes a blank line of the page.
# The {} keeps the line end after the strut a space, which the paragraph's
# end removes, but which still separates the words in a superscript box,
# where a paragraph cannot end. A soft line end writes a line end, which TeX
# reads as a space.
#
# Text: LF for both. HTML: <br> and a line end for a hard line end; a soft one
# is a space, so that a page that keeps the document's blanks
# (white-space: pre-wrap) still fills its paragraphs.
LINE_ENDS = {
    "tex": {13: "\\strut{}\r\n", 10: "\r\n", SOFT_LINE_END_MARK: ""},
    "text": {13: "", 10: "\n", SOFT_LINE_END_MARK: ""},
    "html": {13: "<br>\n", 10: "", SOFT_LINE_END_MARK: " "},
}

# A form feed is a page break; the line end after it stays, as on the printer.
# In HTML a <span> (which may stand inside <b>, where <hr> may not) that the
# page shows as a line and breaks the page after in print.
# In TeX not inside a box (a superscript), where there is no page to break.
FORM_FEED = {"plain": "\\ifinner\\else\\vfill\\eject\\fi{}",
             "csplain": "\\ifinner\\else\\vfill\\eject\\fi{}",
             "latex": "\\ifinner\\else\\newpage\\fi{}", "text": "\f",
             "html": '<span class="page">&zwnj;</span>'}

# Italic correction only where it can stand, in a paragraph; a size gives the
# line it ends its own height and depth before the normal size returns.
ITALIC_END = "\\ifhmode\\/\\fi\\upshape{}"
SIZE_END = "\\ifhmode\\strut\\fi\\normalsize{}"

# code: (opening, closing); the codes 1, 3 and 14 have no visible effect and
# write nothing. In TeX, series, shape, size and underline are independent
# declarations, so that crossing switches (bold on, italic on, bold off,
# italic off) each do what they say; the underline is morvalik.sty's and
# morvalik.tex's (a rule under the words that breaks with the line). An
# opening ends in {} so that the document's own blank after it stays.
# Superscript and subscript are boxes.
TEX_ATTRIBUTES = {
    2: ("\\bfseries{}", "\\mdseries{}"),
    4: ("\\itshape{}", ITALIC_END),
    19: ("\\morvalikunderline{}", "\\morvalikunderlineoff{}"),
    15: ("\\large{}", SIZE_END),
    16: ("\\Large{}", SIZE_END),
    29: ("\\LARGE{}", SIZE_END),
    20: ("\\leavevmode\\raise.6ex\\hbox{\\scriptsize{}", "}"),
    22: ("\\leavevmode\\lower.3ex\\hbox{\\scriptsize{}", "}"),
}

# HTML: the sizes are <span> with a class, which html/page.html sizes.
HTML_ATTRIBUTES = {
    2: ("<b>", "</b>"),
    4: ("<i>", "</i>"),
    19: ("<u>", "</u>"),
    15: ('<span class="wide">', "</span>"),
    16: ('<span class="tall">', "</span>"),
    29: ('<span class="big">', "</span>"),
    20: ("<sup>", "</sup>"),
    22: ("<sub>", "</sub>"),
}

ATTRIBUTES = {"plain": TEX_ATTRIBUTES, "csplain": TEX_ATTRIBUTES, "latex": TEX_ATTRIBUTES,
              "text": {}, "html": HTML_ATTRIBUTES}

# The characters that TeX reads as commands, and those that the plain text
# fonts do not have (their slots hold other glyphs: < is an inverted
# exclamation mark, | a long dash). In HTML the markup characters, and the
# backslash.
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
    "text": {},
    "html": {"&": "&amp;", "<": "&lt;", ">": "&gt;", "\\": "&#92;", '"': "&quot;"},
}
SPECIALS["csplain"] = SPECIALS["plain"]


def line_ends(flavour):
    return LINE_ENDS["tex" if flavour in TEX_FLAVOURS else flavour]


def low_entries(flavour):
    entries = [""] * 128
    entries[9] = "\t" if flavour == "text" else " "
    entries[10] = line_ends(flavour)[10]
    entries[12] = FORM_FEED[flavour]
    entries[13] = line_ends(flavour)[13]
    for code, (opening, _) in ATTRIBUTES[flavour].items():
        entries[code] = opening
    for byte in range(32, 127):
        character = chr(byte)
        entries[byte] = SPECIALS[flavour].get(character, character)
    return entries


def high_entries(code_page, flavour):
    entries = []
    for byte, character in sorted(upper_half(code_page).items()):
        if byte == SOFT_LINE_END_MARK:
            entries.append(line_ends(flavour)[SOFT_LINE_END_MARK])
        elif character is None:
            entries.append("")
        else:
            entries.append(CHARACTER_FORMS[flavour](character))
    return entries


# The formatting hyphen (the pair 0xAD 0x8D): morvalik writes TeX's "\-"
# unless entry 287 begins with the byte 0, when it writes the rest of that
# entry: nothing in plain text, where the word is simply joined again, and a
# soft hyphen in HTML.
OWN_HYPHEN_ENTRY = 287
OWN_HYPHEN = {"tex": None, "text": "\0", "html": "\0&shy;"}


# Dot-command lines (@PA, @RM 60, ...): morvalik drops them unless entry 256
# begins with the byte 0; then it writes the rest of that entry, the line's
# text after the "@" through the byte entries, and the rest of entry 288 where
# that begins with the byte 0. The TeX tables hand them to the macros as
# \morvalikdot{PA} (the comment keeps the line end from being a blank); the
# HTML tables as an empty <hr> whose classes are at-PA, ... (an <hr
# class="at-PA"> is a page break in print). The text tables drop them.
DOT_LINE_ENTRIES = (256, 288)
DOT_LINE = {"tex": ("\0\\morvalikdot{", "\0}"),
            "html": ('\0<span class="at-', '\0">&zwnj;</span>'), "text": None}


# A page-break line (@PA, in any case, then the line end or a blank): morvalik
# writes the rest of entry 286 in its place where that begins with the byte 0,
# and the line otherwise as every other dot line. The text tables make it a
# form feed, while they drop every other dot line.
PAGE_BREAK_ENTRY = 286
PAGE_BREAK = {"tex": None, "text": "\0\f", "html": None}


# Nesting: where entry 261 (the closing string of code 5, which is no
# attribute) begins with the byte 0, morvalik keeps the attributes nested. An
# attribute switched off while others opened after it are open closes them
# first, innermost first, and opens them again after its own closing; at the
# end of the document every attribute still open is closed. The HTML tables
# ask for it, since their elements must nest; the TeX declarations switch
# independently and need no such care.
NESTING_ENTRY = 261
NESTING = {"tex": None, "text": None, "html": "\0"}


def closing_entries(flavour):
    entries = [""] * 33
    if rule_of(NESTING, flavour) is not None:
        entries[NESTING_ENTRY - 256] = rule_of(NESTING, flavour)
    if rule_of(PAGE_BREAK, flavour) is not None:
        entries[PAGE_BREAK_ENTRY - 256] = rule_of(PAGE_BREAK, flavour)
    for code, (_, closing) in ATTRIBUTES[flavour].items():
        entries[code] = closing
    if rule_of(OWN_HYPHEN, flavour) is not None:
        entries[OWN_HYPHEN_ENTRY - 256] = rule_of(OWN_HYPHEN, flavour)
    dot_line = rule_of(DOT_LINE, flavour)
    if dot_line:
        for entry, string in zip(DOT_LINE_ENTRIES, dot_line):
            entries[entry - 256] = string
    return entries


# Every rule, each a dictionary that must say what it does for every flavour:
# by the flavour's name, or by "tex" for all of TEX_FLAVOURS. A rule that a
# flavour goes without says so with None, so that a new flavour missing from
# one fails here rather than quietly lacking it (and, without OWN_HYPHEN,
# writing TeX's "\-" into its text).
RULES = {"CHARACTER_FORMS": CHARACTER_FORMS, "LINE_ENDS": LINE_ENDS, "FORM_FEED": FORM_FEED,
         "ATTRIBUTES": ATTRIBUTES, "SPECIALS": SPECIALS, "OWN_HYPHEN": OWN_HYPHEN,
         "DOT_LINE": DOT_LINE, "PAGE_BREAK": PAGE_BREAK, "NESTING": NESTING}


def rule_of(table, flavour):
    return table[flavour if flavour in table or flavour not in TEX_FLAVOURS else "tex"]


def missing_rules():
    """The rules that some flavour lacks, as "RULE: FLAVOUR" lines."""
    return [f"{name}: {flavour}" for name, table in RULES.items() for flavour in FLAVOURS
            if flavour not in table and not (flavour in TEX_FLAVOURS and "tex" in table)]


# --- Table text. ---


def table_text_line(entry):
    """One entry as a line of table text, as txt2tab reads it: a control byte, and a digit
    right after a numeric escape, as #N, "#" as "##", and CR LF at its end. (tab2txt also writes
    a blank at a line's end as #32, against editors that strip it; these pieces are written by
    this script alone, and a test compares them with what it writes, so the blank stays.)"""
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
    if missing_rules():
        sys.exit("make_pieces.py: no rule for the flavour in "
                 + "; ".join(missing_rules()))
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for flavour in FLAVOURS:
        write_piece(directory, f"low-{flavour}.txt", low_entries(flavour))
        write_piece(directory, f"closing-{flavour}.txt", closing_entries(flavour))
        for code_page in CODE_PAGES:
            write_piece(directory, f"high-{code_page}-{flavour}.txt",
                        high_entries(code_page, flavour))


if __name__ == "__main__":
    main()
