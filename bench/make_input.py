#!/usr/bin/env python3
"""Writes a benchmark document and a table.

make_input.py DOCUMENT SIZE_IN_BYTES TABLE

The document is Czech-looking Kamenický text in paragraphs of soft line ends
(0x8D LF), with bold and italic spans and a dot-command header; the table
writes every byte as itself (one byte per entry) except the soft line end's
mark (nothing), the Czech letters (recoded to another code page, one byte each)
and the attribute codes (font switches of several bytes).
"""
import random
import sys

path, size, table_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = random.Random(602)
letters = b"abcdefghijklmnopqrstuvwxyz" * 3 + bytes([0x87, 0x82, 0x88, 0xA0, 0xA1, 0xA9, 0xA8, 0x91])
words = [bytes(rng.choice(letters) for _ in range(rng.randint(1, 9))) for _ in range(5000)]

block = bytearray(b"@CT 0\r\n@LM 1\r\n")
while len(block) < (1 << 20):
    line = []
    for _ in range(rng.randint(6, 11)):
        word = rng.choice(words)
        roll = rng.random()
        if roll < 0.03:
            word = b"\x02" + word + b"\x02"
        elif roll < 0.05:
            word = b"\x04" + word + b"\x04"
        line.append(word)
    block += b" ".join(line)
    block += b"\r\n" if rng.random() < 0.15 else b"\x8d\n"

with open(path, "wb") as document:
    written = 0
    while written < size:
        piece = block[: size - written]
        document.write(piece)
        written += len(piece)

# The Czech letters are recoded to their ISO 8859-2 bytes, one byte each.
czech = {0x87: 0xE8, 0x82: 0xE9, 0x88: 0xEC, 0xA0: 0xE1, 0xA1: 0xED, 0xA9: 0xF8, 0xA8: 0xB9,
         0x91: 0xBE}
with open(table_path, "wb") as table:
    for entry in range(289):
        if entry in czech:
            values = bytes([czech[entry]])
        elif entry == 0x8D:
            values = b""
        elif entry == 2:
            values = b"{\\bf "
        elif entry == 4:
            values = b"{\\it "
        elif entry in (258, 260):
            values = b"}"
        elif entry < 256:
            values = bytes([entry])
        else:
            values = b""
        table.write(" ".join(str(v) for v in values).encode() + b"\r\n")
