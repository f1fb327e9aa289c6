#!/usr/bin/env python3
"""Runs a command and prints the most memory its processes held at once.

    python3 bench/run_memory.py COMMAND...

Every 50 ms the processes that descend from the command are read from
/proc: the sum of their proportional set sizes (Pss of smaps_rollup, which
divides each page among the processes that share it), and that of the TeX
servers alone. A server is a TeX process whose parent is not TeX, or is a
TeX process in the same folder (a clone of the first server); a TeX process
whose parent is a TeX process in another folder is a document's child.
Prints "SERVERS_MB RUN_MB", the peaks of the two sums; the command's
output goes to /dev/null, and its status is the script's.
"""
import os
import subprocess
import sys
import time



def is_tex(command):
    """pdftex, pdflatex, lualatex, luahbtex, pdfcsplain: TeX by any name."""
    return "tex" in command or "csplain" in command


def processes():
    """Each process's parent, name and folder, by number."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as file:
                text = file.read()
            command = text[text.index("(") + 1:text.rindex(")")]
            parent = int(text[text.rindex(")") + 2:].split()[1])
            folder = os.readlink(f"/proc/{name}/cwd")
        except (OSError, ValueError):
            continue
        found[int(name)] = (parent, command, folder)
    return found


def pss(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as file:
            for line in file:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def sample(root):
    table = processes()
    ours, servers = 0, 0
    for pid, (parent, command, folder) in table.items():
        ancestor = parent
        while ancestor not in (root, 0, 1) and ancestor in table:
            ancestor = table[ancestor][0]
        if ancestor != root and pid != root:
            continue
        size = pss(pid)
        ours += size
        if is_tex(command):
            above = table.get(parent)
            child = above is not None and is_tex(above[1]) and above[2] != folder
            if not child:
                servers += size
    return servers, ours


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    run = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak_servers, peak_run = 0, 0
    while run.poll() is None:
        servers, ours = sample(run.pid)
        peak_servers, peak_run = max(peak_servers, servers), max(peak_run, ours)
        time.sleep(0.05)
    print(f"{peak_servers / 1024:.0f} {peak_run / 1024:.0f}")
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
