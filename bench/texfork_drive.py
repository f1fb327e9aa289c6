#!/usr/bin/env python3
"""Typesets converted documents through texfork servers, without morvalik-batch.

    python3 bench/texfork_drive.py SHIM ENGINE FLAVOUR TEXFOLDER JOBS FOLDER...

Each FOLDER holds a converted document.tex. JOBS servers (ENGINE with SHIM
preloaded, started as morvalik-batch starts TeX for one document) take the
folders in turn; each leaves document.pdf and document.log in its folder.
Prints, as JSON, the seconds until every server was ready to fork, the
seconds the children took from the first request to the last answer (the
floor: a child only typesets and writes its PDF), and each folder's ending.
With FORMAT set in the environment, the servers load that format file.
With PDF_ARCHIVE set, each child also makes its PDF one for an archive, as
morvalik-batch --pdf does: tex/morvalik-pdf.tex reads the folder's
pdf-metadata.tex, written here, and attaches the folder's source.602 where
there is one. With MAP_ONCE set, TeX reads the font map first, as
morvalik-batch has it do (batch/pdf_metadata.cpp). The JSON's "cpu" is the
CPU seconds of the servers and their children, loads included.
"""
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

WRAPPERS = {"latex": "\\input{wrap-latex}", "csplain": "\\input wrap-csplain",
            "plain": "\\input wrap-plain"}


MAP = ("\\ifx\\pdfextension\\undefined\\ifx\\pdfmapfile\\undefined\\else"
       "\\pdfmapfile{pdftex.map}\\fi\\else\\pdfextension mapfile{pdftex.map}\\fi")


def request(flavour):
    typeset = "\\def\\convertedfile{document.tex}" + WRAPPERS[flavour]
    if os.environ.get("MAP_ONCE"):
        typeset = MAP + typeset
    if not os.environ.get("PDF_ARCHIVE"):
        return typeset
    first = "\\input{morvalik-pdf}" if flavour == "latex" else "\\input morvalik-pdf "
    return "\\def\\morvalikpdfparameters{pdf-metadata.tex}" + first + typeset


def write_parameters(folder):
    """What morvalik-batch writes for a document dated 2001-02-03 04:05:06."""
    name = os.path.basename(folder)
    lines = ["\\def\\morvalikpdftitlehex{" + name.encode().hex().upper() + "}",
             "\\def\\morvalikpdflanguage{cs}", "\\def\\morvalikpdfproducer{morvalik-batch}",
             "\\def\\morvalikpdfdate{D:20010203040506Z}"]
    if os.path.exists(os.path.join(folder, "source.602")):
        lines += ["\\def\\morvalikpdfsource{source.602}",
                  "\\def\\morvalikpdfsourcenamehex{" + (name + ".602").encode().hex().upper() + "}"]
    with open(os.path.join(folder, "pdf-metadata.tex"), "w") as parameters:
        parameters.write("\n".join(lines) + "\n")


def start_server(shim, engine, flavour, texfolder, folder):
    ours, theirs = socket.socketpair()
    open(os.path.join(folder, "document.tex"), "w").close()
    environment = dict(os.environ, LD_PRELOAD=shim, MORVALIK_TEXFORK_MARKER="document.tex",
                       MORVALIK_TEXFORK_SOCKET=str(theirs.fileno()),
                       SOURCE_DATE_EPOCH="0", FORCE_SOURCE_DATE="1",
                       TEXINPUTS=texfolder + ":" + os.environ.get("TEXINPUTS", ""))
    words = [engine]
    if os.environ.get("FORMAT"):
        words.append("-fmt=" + os.environ["FORMAT"])
    words += ["-halt-on-error", "-interaction=nonstopmode", "-no-shell-escape",
              "-jobname=document", request(flavour)]
    process = subprocess.Popen(words, cwd=folder, env=environment, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               pass_fds=(theirs.fileno(),))
    theirs.close()
    return process, ours


def ask(connection, folder):
    connection.sendall(folder.encode() + b"\t0\n")
    answer = b""
    while not answer.endswith(b"\n"):
        got = connection.recv(64)
        if not got:
            return "server ended"
        answer += got
    return answer.decode().strip()


def main():
    shim, engine, flavour, texfolder, jobs = sys.argv[1:6]
    folders = [os.path.abspath(folder) for folder in sys.argv[6:]]
    if os.environ.get("PDF_ARCHIVE"):
        for folder in folders:
            write_parameters(folder)
    jobs = int(jobs)
    places = [tempfile.mkdtemp() for _ in range(jobs)]
    started = time.monotonic()
    servers = [start_server(shim, engine, flavour, texfolder, place) for place in places]
    # A server is ready when it waits at the marker: a request to an empty
    # folder is answered once it is (the child fails at once: no document).
    warm = [tempfile.mkdtemp() for _ in range(jobs)]
    threads = [threading.Thread(target=ask, args=(server[1], folder))
               for server, folder in zip(servers, warm)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    ready = time.monotonic() - started
    endings = {}
    queue = list(folders)
    lock = threading.Lock()

    def work(connection):
        while True:
            with lock:
                if not queue:
                    return
                folder = queue.pop(0)
            endings[folder] = ask(connection, folder)

    begun = time.monotonic()
    threads = [threading.Thread(target=work, args=(server[1],)) for server in servers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    floor = time.monotonic() - begun
    for process, connection in servers:
        connection.close()
        process.wait()
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(json.dumps({"ready": ready, "floor": floor, "cpu": used.ru_utime + used.ru_stime,
                      "endings": endings}))


if __name__ == "__main__":
    sys.exit(main())
