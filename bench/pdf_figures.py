#!/usr/bin/env python3
"""Prints the --pdf figures of bench/batch.sh beside their goals.

    python3 bench/pdf_figures.py TIMES DOCUMENTS ROUNDS RERUN_JSON

TIMES holds a line for each timed run: FLAVOUR ENGINE JOBS SECONDS WAY, the
way being "each" (TeX run for each document), "once" (TeX loaded once),
"floor" (the children alone: they typeset and embed their fonts) or
"archive" (the children alone, making PDFs for an archive as the batch
does: metadata, output intent, the source attached), and for LibreOffice
"libreoffice - 1 SECONDS lo PDFS". RERUN_JSON is hyperfine's report of the
re-run with nothing to do.
"""
import json
import re
import statistics
import sys


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    times_file, documents, rounds, rerun_file = sys.argv[1:5]
    documents = int(documents)
    # GNU time's note of a run that failed stands before its figure.
    text = open(times_file).read()
    failed = text.count("Command exited with non-zero status")
    text = re.sub(r"Command exited with non-zero status \d+\n", "", text)
    lines = [line.split() for line in text.splitlines() if line.strip()]
    times = {}
    for flavour, engine, jobs, seconds, way, *_ in lines:
        times.setdefault((flavour, engine, int(jobs), way), []).append(float(seconds))
    print(f"--pdf on {documents} realistic documents, medians of {rounds} rounds, seconds")
    print("  floor: the children alone; archive: the children alone making PDFs for an archive;"
          " ratios: medians of the rounds' own")
    print("  flavour  engine      jobs  each document  loaded once  floor  archive"
          "  once/floor (goal: at most 1.20)  once/archive")
    pairs = sorted({(f, e) for f, e, _, way in times if way != "lo"},
                   key=lambda pair: (pair[0] != "latex", pair[0], pair[1] != "pdflatex", pair[1]))
    for flavour, engine in pairs:
        for jobs in (1, 4):
            each, once, floor, archive = (times.get((flavour, engine, jobs, way), [])
                                          for way in ("each", "once", "floor", "archive"))
            # Each round's own ratio: its runs came one after the other.
            ratio = median([a / b for a, b in zip(once, floor)])
            archive_ratio = median([a / b for a, b in zip(once, archive)])
            print(f"  {flavour:8} {engine:10} {jobs:4}  {median(each):13.2f}  {median(once):11.2f}"
                  f"  {median(floor):5.2f}  {median(archive):7.2f}  {ratio:32.2f}"
                  f"  {archive_ratio:12.2f}")
    office = [line for line in lines if line[0] == "libreoffice"]
    if office:
        seconds = median([float(line[3]) for line in office])
        written = min(int(line[5]) for line in office)
        print(f"  LibreOffice, one call for all files: {seconds:.2f} ({written} PDFs of {documents})")
        once = times.get(("latex", "pdflatex", 4, "once"), [])
        ratio = median([a / b for a, b in zip(once, [float(line[3]) for line in office])])
        print(f"  latex + pdflatex loaded once at 4 jobs / LibreOffice: {ratio:.2f},"
              " median of the rounds' (goal: at most 0.50)")
    if failed:
        print(f"  {failed} of the timed runs had a document that failed")
    rerun = json.load(open(rerun_file))["results"][0]["median"]
    print(f"  the re-run with nothing to do, 1 job: {rerun * 1e6 / documents:.0f} µs a document")
    return 0


if __name__ == "__main__":
    sys.exit(main())
