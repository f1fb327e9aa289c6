#!/usr/bin/env python3
"""The PDFs of morvalik-batch --pdf against the rules an archive's validator
holds them to, in every flavour and engine and both layouts.

    pdf_rules_test.py MORVALIK_BATCH SOURCE_DIR

The archive: a document of every byte of code page 852 upright, italic, bold
and bold italic; an empty document; and a letter whose name has the markup
characters & < > ' " and control bytes. Of every PDF:
- the XMP packet is well-formed XML (Python's parser) and every property of
  the PDF schema that it uses beyond Producer, Keywords and PDFVersion is
  declared in a pdfaExtension schema of the packet;
- every marked-content span opens and closes on the same side of BT ... ET;
- every glyph of every embedded Type 1 font has a ToUnicode entry, and its
  width in /Widths is that of the font program, to a unit;
- the letter's title: the information's and the XMP's have the name's
  characters, with U+FFFD for each control character;
- the empty document has one page;
- a dollar in italic copies as a dollar: pdftotext gives as many $ and £ as
  the text flavour has.

Where TeX, qpdf or pdftotext is missing, the test is skipped (exit status
77), unless CI is "true", where that is a failure.
"""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

SKIPPED = 77
PAIRS = (("latex", "pdflatex"), ("latex", "lualatex"), ("csplain", "pdfcsplain"),
         ("plain", "pdfcsplain"), ("plain", "pdftex"))
LAYOUTS = ("document", "typewriter")
TOOLS = ("qpdf", "pdftotext", "pdflatex", "lualatex", "pdfcsplain", "pdftex")
TITLE = "a&b<c>'d\"e\x01f\x1fg\x7fh"
XMP_TITLE = "a&b<c>'d\"e\ufffdf\ufffdg\ufffdh"
# The properties of the PDF schema that a PDF/A reader knows without a
# declaration.
PDF_SCHEMA = "http://ns.adobe.com/pdf/1.3/"
PREDEFINED_PDF = {"Producer", "Keywords", "PDFVersion"}
NS = {"rdf": "http://www.w3.org/1999/02/22-rdf-syntax-ns#",
      "pdfaExtension": "http://www.aiim.org/pdfa/ns/extension/",
      "pdfaSchema": "http://www.aiim.org/pdfa/ns/schema#",
      "pdfaProperty": "http://www.aiim.org/pdfa/ns/property#",
      "dc": "http://purl.org/dc/elements/1.1/"}


def every_byte():
    """Code page 852's printable bytes in each of the four shapes: the
    attribute codes 2 (bold) and 4 (italic) around each run."""
    text = bytes(byte for byte in range(0x21, 0x100) if byte not in (0x40, 0x8D))
    lines = [b"@CT 1"]
    for start, end in ((b"", b""), (b"\x04", b"\x04"), (b"\x02", b"\x02"),
                       (b"\x02\x04", b"\x04\x02")):
        lines += [start + text[at:at + 24] + end for at in range(0, len(text), 24)]
    return b"\r\n".join(lines) + b"\r\n"


def make_archive(source_dir, folder):
    os.makedirs(folder)
    with open(os.path.join(folder, "bytes.602"), "wb") as document:
        document.write(every_byte())
    open(os.path.join(folder, "empty.602"), "wb").close()
    shutil.copy(os.path.join(source_dir, "examples", "letter-cp852.602"),
                os.path.join(folder, TITLE + ".602"))


# --- The PDF's objects, from qpdf's JSON with the streams decoded. ---

class Pdf:
    def __init__(self, path):
        dump = subprocess.run(["qpdf", "--json=2", "--json-key=qpdf", "--json-key=pages",
                               "--decode-level=generalized", "--json-stream-data=inline",
                               path, "-"], stdout=subprocess.PIPE, check=True).stdout
        whole = json.loads(dump)
        self.objects = whole["qpdf"][1]
        self.pages = whole["pages"]
        self.trailer = self.objects["trailer"]["value"]

    def get(self, value):
        """A reference followed to its object's value (a stream: its dictionary)."""
        if isinstance(value, str) and value.endswith(" R"):
            entry = self.objects.get("obj:" + value, {})
            return entry["stream"]["dict"] if "stream" in entry else entry.get("value")
        return value

    def data(self, reference):
        return base64.b64decode(self.objects["obj:" + reference]["stream"]["data"])


def text_of(value):
    return value[2:] if isinstance(value, str) and value.startswith("u:") else value


# --- The XMP packet. ---

def check_xmp(pdf, title=None):
    catalog = pdf.get(pdf.trailer["/Root"])
    try:
        root = ElementTree.fromstring(pdf.data(catalog["/Metadata"]))
    except ElementTree.ParseError as error:
        return [f"the XMP packet is not well-formed XML: {error}"]
    declared = {name.text for name in root.iterfind(
        ".//pdfaSchema:namespaceURI[.='" + PDF_SCHEMA + "']/../pdfaSchema:property//"
        "pdfaProperty:name", NS)}
    used = {element.tag.split("}")[1] for element in root.iter()
            if element.tag.startswith("{" + PDF_SCHEMA + "}")}
    problems = [f"pdf:{name} is neither predefined nor declared in an extension schema"
                for name in sorted(used - PREDEFINED_PDF - declared)]
    if title is not None:
        shown = root.find(".//dc:title/rdf:Alt/rdf:li", NS)
        if shown is None or shown.text != XMP_TITLE:
            problems.append(f"the XMP's title is {shown is not None and shown.text!r}")
        info = text_of(pdf.get(pdf.trailer.get("/Info", {})).get("/Title"))
        if info != XMP_TITLE:
            problems.append(f"the information's title is {info!r}, not {XMP_TITLE!r}")
    return problems


# --- Marked content in the pages' content streams. ---

TOKEN = re.compile(rb"\((?:\\.|[^\\)])*\)|<<|>>|<[0-9A-Fa-f\s]*>|[\[\]]|/[^\s/\[\]()<>]*|"
                   rb"[^\s/\[\]()<>%]+|%[^\r\n]*")


def page_content(pdf, page):
    contents = pdf.get(page["object"])["/Contents"]
    return b"\n".join(pdf.data(part) for part in
                      (contents if isinstance(contents, list) else [contents]))


def string_bytes(token):
    """The bytes of a literal or hexadecimal string token."""
    if token.startswith(b"<"):
        digits = re.sub(rb"\s", b"", token[1:-1])
        return bytes.fromhex((digits + b"0" * (len(digits) % 2)).decode())
    escapes = {b"n": b"\n", b"r": b"\r", b"t": b"\t", b"b": b"\b", b"f": b"\f"}
    return re.sub(rb"\\([0-7]{1,3}|.)", lambda match: bytes([int(match.group(1), 8)])
                  if match.group(1)[:1].isdigit() else escapes.get(match.group(1), match.group(1)),
                  token[1:-1], flags=re.S)


def used_codes(pdf):
    """The codes that the pages show, by font object."""
    used = {}
    for page in pdf.pages:
        fonts = pdf.get(pdf.get(pdf.get(page["object"]).get("/Resources", {})).get("/Font", {}))
        font = None
        operands = []
        for token in TOKEN.findall(page_content(pdf, page)):
            if token == b"Tf":
                font = fonts.get(operands[-2].decode()) if len(operands) >= 2 else None
            elif token in (b"Tj", b"TJ", b"'", b'"'):
                codes = used.setdefault(font, set())
                for operand in operands:
                    if operand[:1] in (b"(", b"<") and operand != b"<<":
                        codes |= set(string_bytes(operand))
            if re.fullmatch(rb"[A-Za-z'\"]+\*?", token) and token not in (b"true", b"false"):
                operands = []
            elif token not in (b"[", b"]"):
                operands.append(token)
    return used


def check_spans(pdf):
    """Every BDC and its EMC on the same side of BT ... ET."""
    problems = []
    for number, page in enumerate(pdf.pages, 1):
        in_text, opened_in = False, []
        for token in TOKEN.findall(page_content(pdf, page)):
            if token in (b"BT", b"ET"):
                in_text = token == b"BT"
            elif token in (b"BDC", b"BMC"):
                opened_in.append(in_text)
            elif token == b"EMC" and opened_in and opened_in.pop() != in_text:
                problems.append(f"page {number}: a span opens "
                                f"{'inside' if not in_text else 'outside'} a text object "
                                "and closes on its other side")
    return problems[:3]


# --- Type 1 fonts: their glyphs' widths and Unicode mappings. ---

def decrypt(data, key, skip):
    plain = bytearray()
    for byte in data:
        plain.append(byte ^ (key >> 8))
        key = ((byte + key) * 52845 + 22719) & 0xFFFF
    return bytes(plain[skip:])


def charstring_width(code):
    """The width of a Type 1 charstring's hsbw (its second operand)."""
    stack, at = [], 0
    while at < len(code):
        byte = code[at]
        at += 1
        if 32 <= byte <= 246:
            stack.append(byte - 139)
        elif 247 <= byte <= 254:
            sign = 1 if byte <= 250 else -1
            base = byte - 247 if byte <= 250 else byte - 251
            stack.append(sign * (base * 256 + code[at] + 108))
            at += 1
        elif byte == 255:
            stack.append(int.from_bytes(code[at:at + 4], "big", signed=True))
            at += 4
        elif byte == 12 and code[at] == 12:
            at += 1
            divisor = stack.pop()
            stack.append(stack.pop() / divisor)
        elif byte == 13:
            return stack[1]
        else:
            return None
    return None


# The standard encoding's codes 32 to 126 (pdfTeX's font of the blanks
# between words has no other).
STANDARD_ENCODING = dict(enumerate(
    "space exclam quotedbl numbersign dollar percent ampersand quoteright parenleft "
    "parenright asterisk plus comma hyphen period slash zero one two three four five six "
    "seven eight nine colon semicolon less equal greater question at A B C D E F G H I J K "
    "L M N O P Q R S T U V W X Y Z bracketleft backslash bracketright asciicircum "
    "underscore quoteleft a b c d e f g h i j k l m n o p q r s t u v w x y z braceleft "
    "bar braceright asciitilde".split(), 32))


def font_program(pdf, descriptor):
    """The built-in encoding (code: glyph) and the widths of the glyphs."""
    stream = descriptor["/FontFile"]
    sizes = pdf.get(stream)
    data = pdf.data(stream)
    clear, secret = data[:sizes["/Length1"]], data[sizes["/Length1"]:]
    encoding = {int(code): name.decode() for code, name in
                re.findall(rb"dup (\d+) */([^\s]+) put", clear)}
    if not encoding and b"/Encoding StandardEncoding def" in clear:
        encoding = STANDARD_ENCODING
    private = decrypt(secret[:sizes["/Length2"]], 55665, 4)
    widths = {}
    for match in re.finditer(rb"/([^\s/]+) (\d+) (?:RD|-\|) ", private):
        start = match.end()
        code = decrypt(private[start:start + int(match.group(2))], 4330, 4)
        widths[match.group(1).decode()] = charstring_width(code)
    return encoding, widths


BFCHAR = re.compile(rb"<([0-9A-Fa-f]+)>\s*<[0-9A-Fa-f]+>")
BFRANGE = re.compile(rb"<([0-9A-Fa-f]+)>\s*<([0-9A-Fa-f]+)>\s*(?:<[0-9A-Fa-f]+>|\[[^\]]*\])")


def unicode_codes(cmap):
    """The codes that a ToUnicode map gives characters."""
    codes = set()
    for block in re.findall(rb"beginbfchar(.*?)endbfchar", cmap, re.S):
        codes |= {int(code, 16) for code in BFCHAR.findall(block)}
    for block in re.findall(rb"beginbfrange(.*?)endbfrange", cmap, re.S):
        for first, last in BFRANGE.findall(block):
            codes |= set(range(int(first, 16), int(last, 16) + 1))
    return codes


def check_glyphs(pdf):
    """Each code shown in a Type 1 font: a ToUnicode entry, and the width the
    font program gives its glyph."""
    problems = []
    for reference, codes in used_codes(pdf).items():
        font = pdf.get(reference)
        descriptor = pdf.get(font.get("/FontDescriptor"))
        if font.get("/Subtype") != "/Type1" or not descriptor or "/FontFile" not in descriptor:
            continue
        encoding, widths = font_program(pdf, descriptor)
        # An encoding of the font dictionary changes the built-in one.
        differences = pdf.get(font.get("/Encoding"))
        differences = differences.get("/Differences", []) if isinstance(differences, dict) else []
        code = 0
        encoding = {} if differences else encoding
        for item in differences:
            if isinstance(item, int):
                code = item
            else:
                encoding[code] = item[1:]
                code += 1
        mapped = unicode_codes(pdf.data(font["/ToUnicode"])) if "/ToUnicode" in font else set()
        first, listed = font["/FirstChar"], pdf.get(font["/Widths"])
        name = font["/BaseFont"]
        for code in sorted(codes):
            glyph = encoding.get(code)
            if glyph not in widths or not first <= code < first + len(listed):
                problems.append(f"{name}: code {code:02X} has no glyph")
                continue
            if code not in mapped:
                problems.append(f"{name}: code {code:02X} ({glyph}) has no ToUnicode entry")
            if widths[glyph] is not None and abs(listed[code - first] - widths[glyph]) > 1:
                problems.append(f"{name}: code {code:02X} ({glyph}) is {listed[code - first]} "
                                f"wide in /Widths, {widths[glyph]:.2f} in the font")
    return problems


# --- The runs. ---

def batch(program, scratch, *arguments):
    return subprocess.run([program, "--force", *arguments, "archive"], cwd=scratch,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=600)


def check_dollars(scratch, out):
    with open(os.path.join(scratch, "text", "archive", "bytes.txt"), encoding="utf-8") as text:
        expected = text.read()
    shown = subprocess.run(["pdftotext", "-enc", "UTF-8", os.path.join(out, "bytes.pdf"), "-"],
                           stdout=subprocess.PIPE).stdout.decode("utf-8", "replace")
    return [f"the PDF's text has {shown.count(sign)} {sign}, the text flavour "
            f"{expected.count(sign)}"
            for sign in "$£" if shown.count(sign) != expected.count(sign)]


def check_pair(program, scratch, flavour, engine, layout):
    folder = f"out-{flavour}-{engine}-{layout}"
    result = batch(program, scratch, "--pdf", f"--flavour={flavour}", f"--engine={engine}",
                   f"--layout={layout}", f"--output={folder}")
    if result.returncode != 0:
        return [f"morvalik-batch ended with {result.returncode}: "
                + result.stderr.decode("utf-8", "replace").strip()]
    out = os.path.join(scratch, folder, "archive")
    problems = []
    for stem in ("bytes", "empty", TITLE):
        pdf = Pdf(os.path.join(out, stem + ".pdf"))
        found = check_xmp(pdf, TITLE if stem == TITLE else None) + check_spans(pdf)
        found += check_glyphs(pdf) if stem == "bytes" else []
        if stem == "empty" and len(pdf.pages) != 1:
            found.append(f"{len(pdf.pages)} pages, not one")
        problems += [f"{stem!r}: {problem}" for problem in found]
    return problems + check_dollars(scratch, out)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    program, source_dir = (os.path.abspath(path) for path in sys.argv[1:])
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        message = "not installed: " + ", ".join(missing)
        if os.environ.get("CI") == "true":
            print("FAIL", message)
            return 1
        print("SKIPPED", message)
        return SKIPPED
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        make_archive(source_dir, os.path.join(scratch, "archive"))
        batch(program, scratch, "--flavour=text", "--output=text")
        for flavour, engine in PAIRS:
            for layout in LAYOUTS:
                failures += [f"{flavour}, {engine}, {layout}: {problem}"
                             for problem in check_pair(program, scratch, flavour, engine, layout)]
    for failure in failures:
        print("FAIL", failure)
    print(f"typeset the archive in {len(PAIRS)} flavour and engine pairs, {len(LAYOUTS)} layouts")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
