#!/usr/bin/env python3
"""Writes an archive of small Text602 documents for the batch benchmark.

    python3 bench/make_archive.py [--realistic] FOLDER COUNT
    python3 bench/make_archive.py --document FILE SIZE

COUNT short letters (about 1 KiB each, with bold and italic words), taking
the three code pages in turn; with --realistic, a mix as an office archive
holds: two thirds letters of 1-4 KiB, one third reports of 4-64 KiB with
headings (big, bold), underlined and italic words. A third of the documents
are at the top of FOLDER, the rest in nested folders YEAR/MONTH. It also
writes FOLDER.list: for each document its name, the name of its TeX file and
its code page, separated by tabs, for the shell loops that the benchmark
compares with. With --document, FILE is one long Kamenický document of
realistic letters and reports, SIZE bytes or a little more.
"""
import importlib.util
import os
import sys

CODE_PAGES = ("kamenicky", "cp852", "koi8cs")
PARAGRAPHS = (
    "Vážený pane inženýre, děkujeme Vám za dopis číslo {n}. S potěšením Vám "
    "oznamujeme, že \x02výroční členská schůze\x02 našeho spolku se koná v úterý.",
    "Prosíme Vás, abyste nám svou účast potvrdil \x04nejpozději\x04 do konce měsíce; "
    "příliš žluťoučký kůň úpěl ďábelské ódy.",
    "Na pořadu bude zejména projednání zprávy o hospodaření a rozdělení příspěvků "
    "na příští rok, jak říká náš předseda.",
)


def load_samples():
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "examples", "make_samples.py")
    sys.dont_write_bytecode = True
    loader_entry = importlib.util.spec_from_file_location("samples", path)
    module = importlib.util.module_from_spec(loader_entry)
    loader_entry.loader.exec_module(module)
    return module


def encoded(samples, text, code_page):
    return bytes(samples.encode(character, code_page) for character in text)


def document(samples, number, code_page):
    lines = [f"@CT {samples.CODE_PAGES[code_page]}", "@LM 1", "@RM 70"]
    header = b"".join(line.encode("ascii") + b"\r\n" for line in lines)
    text = b""
    for paragraph in PARAGRAPHS:
        words = paragraph.format(n=number).split(" ")
        middle = len(words) // 2
        first, second = " ".join(words[:middle]), " ".join(words[middle:])
        text += encoded(samples, first, code_page) + b"\x8d\n"
        text += encoded(samples, second, code_page) + b"\r\n\r\n"
    return header + text


SENTENCES = (
    "Vážený pane inženýre, děkujeme Vám za dopis číslo {n} ze dne 12. března.",
    "S potěšením Vám oznamujeme, že \x02výroční členská schůze\x02 se koná v úterý.",
    "Prosíme Vás, abyste nám svou účast potvrdil \x04nejpozději\x04 do konce měsíce.",
    "Příliš žluťoučký kůň úpěl ďábelské ódy; Ťažký Ľudovít šiel do Ružomberka.",
    "Na pořadu bude zejména projednání zprávy o hospodaření a \x13rozdělení příspěvků\x13.",
    "Celkové náklady činily 1 234 567 Kč, tj. o 12,5 % méně než v roce 1993.",
    "Výbor doporučuje schválit rozpočet na příští rok v předloženém znění.",
    "Připomínky zasílejte na adresu: Družstvo Svornost, Palackého 15, 602 00 Brno.",
)


def realistic(samples, number, code_page):
    """A letter (two thirds) or a report (one third) of a size from the
    number: reports grow from 4 to 64 KiB across the archive."""
    lines = [f"@CT {samples.CODE_PAGES[code_page]}", "@LM 1", "@RM 70"]
    header = b"".join(line.encode("ascii") + b"\r\n" for line in lines)
    report = number % 3 == 2
    size = (4 + (number * 7919) % 61) * 1024 if report else (1 + number % 4) * 1024
    text, section = b"", 0
    while len(text) < size:
        if report and len(text) // 3000 >= section:
            section += 1
            heading = f"\x1d\x02{section}. Zpráva o činnosti oddílu {number}\x02\x1d"
            text += encoded(samples, heading, code_page) + b"\r\n\r\n"
        for index in range(4):
            words = SENTENCES[(number + section + index + len(text)) % len(SENTENCES)]
            words = words.format(n=number).split(" ")
            middle = len(words) // 2
            first, second = " ".join(words[:middle]), " ".join(words[middle:])
            text += encoded(samples, first, code_page) + b"\x8d\n"
            text += encoded(samples, second, code_page) + (b"\r\n" if index == 3 else b"\x8d\n")
        text += b"\r\n"
    return header + text


def long_document(samples, path, size):
    """One Kamenický document of at least SIZE bytes: the realistic
    documents one after another, under the first one's dot commands."""
    text, number = b"", 2
    while len(text) < size:
        document = realistic(samples, number, "kamenicky")
        text += document if not text else document.split(b"@RM 70\r\n", 1)[1]
        number += 1
    with open(path, "wb") as output:
        output.write(text)


def main():
    words = sys.argv[1:]
    if len(words) == 3 and words[0] == "--document":
        return long_document(load_samples(), words[1], int(words[2])) or 0
    make = document
    if words and words[0] == "--realistic":
        make, words = realistic, words[1:]
    if len(words) != 2:
        print(__doc__)
        return 2
    folder, count = words[0], int(words[1])
    samples = load_samples()
    listing = []
    for number in range(count):
        code_page = CODE_PAGES[number % 3]
        if number % 3 == 0:
            place = folder
        else:
            place = os.path.join(folder, str(1990 + number % 7), f"{number % 12 + 1:02}")
        os.makedirs(place, exist_ok=True)
        name = os.path.join(place, f"letter-{number:05}.602")
        with open(name, "wb") as output:
            output.write(make(samples, number, code_page))
        listing.append(f"{name}\t{name[:-4]}.tex\t{code_page}\n")
    with open(folder.rstrip("/") + ".list", "w", encoding="utf-8") as output:
        output.writelines(listing)
    return 0


if __name__ == "__main__":
    sys.exit(main())
