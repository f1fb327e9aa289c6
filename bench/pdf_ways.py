#!/usr/bin/env python3
"""Prints the TeX servers' speed-ups of bench/batch_pdf.sh: each alone and
both together (the default), against none.

    python3 bench/pdf_ways.py WAYS MEMORY DOCUMENTS ROUNDS

WAYS holds a line for each timed run: FLAVOUR ENGINE JOBS WALL CPU WAY, the
way being "none" (every speed-up off), "map", "clone" (one on) or
"default" (as the batch runs by default: both on). MEMORY
holds FLAVOUR ENGINE JOBS SERVERS_MB RUN_MB WAY for a run at all jobs. A
ratio is the median of the rounds' own (way / none, each round's runs one
after the other): below 1 the way pays.
"""
import statistics
import sys

WAYS = ("map", "clone", "default")


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    ways_file, memory_file, documents, rounds = sys.argv[1:5]
    times = {}
    for line in open(ways_file):
        words = line.split()
        if len(words) != 6:
            continue
        flavour, engine, jobs, wall, cpu, way = words
        times.setdefault((flavour, engine, int(jobs), way), []).append((float(wall), float(cpu)))
    print(f"the servers' speed-ups on {documents} realistic documents, {rounds} rounds: "
          "seconds with none, and each way's ratio to none (wall / CPU), medians of the rounds'")
    print("  flavour  engine      jobs  none wall  none CPU  " +
          "  ".join(f"{way:>11}" for way in WAYS))
    for flavour, engine, jobs in sorted({key[:3] for key in times},
                                        key=lambda k: (k[0] != "latex", k[0], k[1], k[2])):
        none = times.get((flavour, engine, jobs, "none"), [])
        cells = []
        for way in WAYS:
            runs = times.get((flavour, engine, jobs, way), [])
            wall = median([a[0] / b[0] for a, b in zip(runs, none)])
            cpu = median([a[1] / b[1] for a, b in zip(runs, none)])
            cells.append(f"{wall:.2f} / {cpu:.2f}")
        print(f"  {flavour:8} {engine:10} {jobs:4}  {median([r[0] for r in none]):9.2f}"
              f"  {median([r[1] for r in none]):8.2f}  " + "  ".join(f"{c:>11}" for c in cells))
    print("  the memory of a run at all jobs: the peak sum of the servers' Pss / the whole run's, MB")
    memory = {}
    for line in open(memory_file):
        words = line.split()
        if len(words) == 6:
            memory[(words[0], words[1], int(words[2]), words[5])] = (words[3], words[4])
    order = ("none",) + WAYS
    print("  flavour  engine      jobs  " + "  ".join(f"{way:>11}" for way in order))
    for flavour, engine, jobs in sorted({key[:3] for key in memory},
                                        key=lambda k: (k[0] != "latex", k[0], k[1], k[2])):
        cells = ["{} / {}".format(*memory.get((flavour, engine, jobs, way), ("-", "-")))
                 for way in order]
        print(f"  {flavour:8} {engine:10} {jobs:4}  " + "  ".join(f"{c:>11}" for c in cells))
    return 0


if __name__ == "__main__":
    sys.exit(main())
