#!/usr/bin/env python3
"""The texfork preload library under every engine: a forked child's PDF and
log are those of a TeX run for the one document, byte for byte.

    python3 tests/texfork_test.py BUILD_DIR SOURCE_DIR

For each engine and flavour the README names, the sample documents are
converted with the prepared tables and typeset twice in the same folder:
by a child of a TeX server (two servers, the documents in turn), and by
TeX run for the document alone, the dates fixed in both. A document whose
TeX fails fails alone (its own log, the server goes on); a child that loops
is ended by its time limit and the server goes on; a server whose socket is
closed while a child typesets ends at once, and the child with it. A wrapper
longer than stdio's buffer, read on after the fork, gives each document of a
server the PDF of its own run. Skips (status 77) without the engine.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
REQUEST = {"latex": "\\input{wrap-latex}", "csplain": "\\input wrap-csplain",
           "plain": "\\input wrap-plain"}
ENGINES = (("pdflatex", "latex"), ("lualatex", "latex"), ("pdfcsplain", "csplain"),
           ("pdfcsplain", "plain"), ("pdftex", "plain"))
SAMPLES = (("letter-kamenicky", "kamenicky"), ("hard-cp852", "cp852"),
           ("charset-koi8cs", "koi8cs"), ("attributes-kamenicky", "kamenicky"))
FIXED_DATES = {"SOURCE_DATE_EPOCH": "1700000000", "FORCE_SOURCE_DATE": "1"}
OUTPUTS = ("document.pdf", "document.log")


def tex_words(engine, flavour):
    return [engine, "-halt-on-error", "-interaction=nonstopmode", "-no-shell-escape",
            "-jobname=document", "\\def\\convertedfile{document.tex}" + REQUEST[flavour]]


def tex_environment(build):
    return dict(os.environ, TEXINPUTS=os.path.join(build, "tex") + ":", **FIXED_DATES)


class Server:
    """A TeX run that forks at document.tex, as morvalik-batch starts one."""

    def __init__(self, build, engine, flavour):
        self.folder = tempfile.mkdtemp()
        open(os.path.join(self.folder, "document.tex"), "w").close()
        self.connection, theirs = socket.socketpair()
        environment = dict(tex_environment(build),
                           LD_PRELOAD=os.path.join(build, "texfork", "texfork.so"),
                           MORVALIK_TEXFORK_MARKER="document.tex",
                           MORVALIK_TEXFORK_SOCKET=str(theirs.fileno()))
        self.process = subprocess.Popen(
            tex_words(engine, flavour), cwd=self.folder, env=environment,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(theirs.fileno(),))
        theirs.close()

    def typeset(self, folder, time_limit=0):
        self.connection.sendall(folder.encode() + b"\t%d\n" % time_limit)
        answer = b""
        while not answer.endswith(b"\n"):
            got = self.connection.recv(64)
            if not got:
                return "the server ended"
            answer += got
        return answer.decode().strip()

    def children(self):
        path = f"/proc/{self.process.pid}/task/{self.process.pid}/children"
        with open(path) as listing:
            return [int(word) for word in listing.read().split()]

    def close(self):
        self.connection.close()
        status = self.process.wait(timeout=60)
        shutil.rmtree(self.folder, ignore_errors=True)
        return status


def per_document(build, engine, flavour, folder):
    for name in os.listdir(folder):
        if name != "document.tex":
            os.remove(os.path.join(folder, name))
    run = subprocess.run(tex_words(engine, flavour), cwd=folder, env=tex_environment(build),
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, timeout=120)
    return run.returncode


def read(folder, name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as file:
        return file.read()


def convert(build, source, work, flavour):
    folders = []
    for sample, code_page in SAMPLES:
        folder = os.path.join(work, f"{flavour}-{sample}")
        os.makedirs(folder)
        subprocess.run([os.path.join(build, "morvalik"),
                        os.path.join(source, "examples", sample + ".602"),
                        os.path.join(folder, "document.tex"),
                        os.path.join(build, "tables", f"{code_page}-{flavour}.tab")],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
        folders.append(folder)
    return folders


def compare(build, engine, flavour, folders, failures, servers=None):
    """Forked first (two servers, the folders in turn), then per document."""
    servers = servers or [Server(build, engine, flavour) for _ in range(2)]
    endings = {}

    def work(server, mine):
        for folder in mine:
            endings[folder] = server.typeset(folder)

    threads = [threading.Thread(target=work, args=(server, folders[index::2]))
               for index, server in enumerate(servers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for server in servers:
        if server.close() != 0:
            failures.append(f"{engine} {flavour}: a server did not end with status 0")
    for folder in folders:
        forked = {name: read(folder, name) for name in OUTPUTS}
        status = per_document(build, engine, flavour, folder)
        expected = f"exit {status}"
        name = os.path.basename(folder)
        if endings[folder] != expected:
            failures.append(f"{engine} {name}: forked {endings[folder]}, alone {expected}")
        for output in OUTPUTS:
            alone = read(folder, output)
            if forked[output] != alone:
                failures.append(f"{engine} {name}: {output} differs from a run of its own")
            elif alone is None and output == "document.log":
                failures.append(f"{engine} {name}: no log")


def check_failures_stay_alone(build, source, work, failures):
    """A TeX error and a loop (ended by its time limit), each between
    documents that typeset."""
    folders = convert(build, source, os.path.join(work, "alone"), "latex")[:2]
    broken = os.path.join(work, "alone", "broken")
    looping = os.path.join(work, "alone", "looping")
    for folder, text in ((broken, "Text \\undefinedcommand\\par\n"),
                         (looping, "\\def\\again{\\again}\\again\n")):
        os.makedirs(folder)
        with open(os.path.join(folder, "document.tex"), "w") as file:
            file.write(text)
    server = Server(build, "pdflatex", "latex")
    if server.typeset(broken) != "exit 1":
        failures.append("a TeX error: the child did not end with status 1")
    forked_log = read(broken, "document.log")
    if b"! Undefined control sequence." not in (forked_log or b""):
        failures.append("a TeX error: the child's log does not tell it")
    if server.typeset(folders[0]) != "exit 0":
        failures.append("the document after a TeX error was not typeset")
    if server.typeset(looping, time_limit=1) != "signal 14":
        failures.append("a child that loops was not ended by its time limit alone")
    if server.typeset(folders[1]) != "exit 0":
        failures.append("the document after a loop was not typeset")
    server.close()
    per_document(build, "pdflatex", "latex", broken)
    if read(broken, "document.log") != forked_log:
        failures.append("a TeX error: the child's log differs from a run of its own")


def check_server_ends_with_its_socket(build, work, failures):
    """The run closes its end of the socket while a child typesets (it was
    killed, say): the server and the child end within a second, rather than
    at the child's end, which here never comes."""
    looping = os.path.join(work, "socket", "looping")
    os.makedirs(looping)
    with open(os.path.join(looping, "document.tex"), "w") as file:
        file.write("\\def\\again{\\again}\\again\n")
    server = Server(build, "pdflatex", "latex")
    server.connection.sendall(looping.encode() + b"\t0\n")
    children = []
    for _ in range(600):
        children = server.children()
        if children:
            break
        time.sleep(0.05)
    server.connection.close()
    try:
        server.process.wait(timeout=1)
    except subprocess.TimeoutExpired:
        failures.append("a server went on after its socket was closed during a document")
        server.process.kill()
    time.sleep(0.1)
    left = [child for child in children if os.path.exists(f"/proc/{child}/cmdline")
            and open(f"/proc/{child}/cmdline", "rb").read()]
    if not children or left:
        failures.append(f"the child of a server whose socket was closed: {children}, left {left}")
    for child in left:
        os.kill(child, 9)
    shutil.rmtree(server.folder, ignore_errors=True)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    build, source = (os.path.abspath(word) for word in sys.argv[1:])
    failures, skipped = [], []
    with tempfile.TemporaryDirectory() as work:
        for engine, flavour in ENGINES:
            if shutil.which(engine) is None:
                skipped.append(engine)
                continue
            folders = convert(build, source, os.path.join(work, engine), flavour)
            compare(build, engine, flavour, folders, failures)
        if shutil.which("pdflatex") is not None:
            check_failures_stay_alone(build, source, work, failures)
            check_server_ends_with_its_socket(build, work, failures)
            check_clones_end_with_their_server(build, failures)
        check_reads_across_the_fork(build, source, work, failures)
        check_clones(build, source, work, failures)
    for failure in failures:
        print("FAIL:", failure)
    if skipped:
        print("not installed, not tested:", ", ".join(sorted(set(skipped))))
    if failures:
        return 1
    return SKIP if len(skipped) == len(ENGINES) else 0


def check_reads_across_the_fork(build, source, work, failures):
    """A wrapper longer than the stdio buffer, which TeX reads on after the
    marker: each child reads the rest at its own offset, so that the documents
    that one server typesets one after another end as their own runs do."""
    padding = "".join(f"% line {number} of a wrapper longer than a buffer of stdio\n"
                      for number in range(200))
    wrappers = {"latex": "\\documentclass[a4paper]{article}\n\\usepackage{morvalik}\n"
                         "\\begin{document}\n\\morvalikinput{\\convertedfile}\n" + padding +
                         "\\par After the document.\n\\end{document}\n",
                "plain": "\\input morvalik\n\\morvalikinput{\\convertedfile}\n" + padding +
                         "\\par After the document.\n\\bye\n"}
    folder = os.path.join(work, "long")
    os.makedirs(folder)
    for kind, text in wrappers.items():
        with open(os.path.join(folder, f"wrap-long-{kind}.tex"), "w") as file:
            file.write(text)
    for engine, flavour in ENGINES:
        if shutil.which(engine) is None:
            continue
        kind = "latex" if flavour == "latex" else "plain"
        wrapper = os.path.join(folder, f"wrap-long-{kind}")
        # The request of the long wrapper, under a name of its own for tex_words.
        REQUEST["long " + kind] = ("\\input{%s}" if kind == "latex" else "\\input %s ") % wrapper
        folders = convert(build, source, os.path.join(folder, engine + "-" + flavour), flavour)
        compare(build, engine, "long " + kind, folders, failures)


class Clone(Server):
    """A server forked from another one by a "clone" request, at the other
    end of the socket that went with it."""

    def __init__(self, server):
        self.connection, theirs = socket.socketpair()
        answer = b""
        try:
            socket.send_fds(server.connection, [b"clone\n"], [theirs.fileno()])
            while not answer.endswith(b"\n"):
                got = server.connection.recv(64)
                if not got:
                    break
                answer += got
        except OSError:
            pass
        theirs.close()
        words = answer.split()
        self.pid = int(words[1]) if len(words) == 2 and words[0] == b"clone" else 0

    def ended(self):
        """Whether it ended: gone, or a zombie that its server has not yet
        waited for."""
        try:
            with open(f"/proc/{self.pid}/stat") as status:
                return status.read().rsplit(")", 1)[1].split()[0] == "Z"
        except FileNotFoundError:
            return True

    def close(self):
        self.connection.close()
        for _ in range(600):
            if self.ended():
                return 0
            time.sleep(0.01)
        return 1


def check_clones(build, source, work, failures):
    """Two clones of one loaded TeX typeset the documents in turn: each
    child's PDF and log are those of TeX's run for the document alone, under
    every engine."""
    for engine, flavour in ENGINES:
        if shutil.which(engine) is None:
            continue
        folders = convert(build, source, os.path.join(work, "clones-" + engine + flavour), flavour)
        first = Server(build, engine, flavour)
        clones = [Clone(first) for _ in range(2)]
        if not all(clone.pid > 0 for clone in clones):
            failures.append(f"{engine} {flavour}: no clone was made")
            first.close()
            continue
        compare(build, engine, flavour, folders, failures, servers=clones)
        if first.close() != 0:
            failures.append(f"{engine} {flavour}: the cloned server did not end with status 0")


def check_clones_end_with_their_server(build, failures):
    """A "clone" without a socket makes none, and the server goes on; when
    the server's socket ends, its clones end with it, the one that waits for
    a request and the one whose child typesets, and the child too."""
    server = Server(build, "pdflatex", "latex")
    server.connection.sendall(b"clone\n")
    if server.connection.recv(64) != b"clone 0\n":
        failures.append("a clone request without a socket was answered otherwise")
    idle, busy = Clone(server), Clone(server)
    if idle.pid <= 0 or busy.pid <= 0:
        failures.append("a server made no clones")
        server.process.kill()
        server.process.wait()
        return
    looping = tempfile.mkdtemp()
    with open(os.path.join(looping, "document.tex"), "w") as file:
        file.write("\\def\\again{\\again}\\again\n")
    busy.connection.sendall(looping.encode() + b"\t0\n")
    children = []
    for _ in range(600):
        with open(f"/proc/{busy.pid}/task/{busy.pid}/children") as listing:
            children = [int(word) for word in listing.read().split()]
        if children:
            break
        time.sleep(0.05)
    server.connection.close()
    try:
        server.process.wait(timeout=1)
    except subprocess.TimeoutExpired:
        failures.append("a server with clones went on after its socket was closed")
        server.process.kill()
    time.sleep(0.1)
    left = [pid for pid in [idle.pid, busy.pid] + children
            if os.path.exists(f"/proc/{pid}/cmdline") and open(f"/proc/{pid}/cmdline", "rb").read()]
    if not children or left:
        failures.append(f"the clones of a server that ended: {idle.pid}, {busy.pid}, "
                        f"the child {children}, left {left}")
    for pid in left:
        os.kill(pid, 9)
    shutil.rmtree(looping, ignore_errors=True)
    shutil.rmtree(server.folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
