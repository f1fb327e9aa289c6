#!/usr/bin/env python3
"""morvalik-batch on three machines through the README's recipe, with one
machine killed and another cut off during the run.

    python3 tests/multi_machine_test.py BATCH SOURCE_DIR WORK_DIR

Three hosts in network namespaces of their own, each with an sshd of the
test's own (its host keys, its authorized key, its config, on its address in
198.18.0.0/24, a range for tests that the namespaces alone use), its own
process numbers and host name (unshare --pid --uts), its own TMPDIR and
HOME, all sharing one folder of WORK_DIR; a switch and a controller in
namespaces of their own too, so that no packet leaves them. On the
controller GNU parallel runs the README's recipe (taken from README.md, with
the test's folder, hosts, ssh settings, chunks of 25 and the HTML flavour)
over a generated archive
(names with blanks, quotes, $, a backquote, a newline, a leading dash and
Latin 2 bytes among them) in chunks; one host is killed (its sshd and every
process of its namespace) while it converts a chunk, another's link is cut
while it converts one and restored later. Checks:
- the recipe ends with status 0: every chunk done, on another host where it
  failed; its last line, the dry run's JSON total, finds every document up
  to date;
- every document has its output and its record, byte for byte those of a
  run on one machine, and nothing else is left in the output tree (no half
  copy, no hidden file of a run);
- the chunks' JSON summary lines count every document, and the final dry
  run over the whole archive finds every document up to date;
- the host that ran to the end left nothing in its TMPDIR;
- the same archive split by --shard=K/2 over the two hosts left, a plain
  loop of ssh, gives the same bytes again; and so do the PDFs (--pdf, each
  host with the format cache of its own home) of a few dozen documents,
  the odd names among them, where pdflatex is installed.
Prints the figures: documents, chunks, chunks retried, seconds.
Skips (status 77, a failure when CI=true) unless run as root with ip,
unshare, sshd and GNU parallel, on a kernel that lets it make namespaces.
"""
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
HOSTS = ("h1", "h2", "h3")
NETWORK = "198.18.0."
CONTROLLER_ADDRESS = 10
FIRST_HOST_ADDRESS = 11
DOCUMENTS = 400
CHUNK = 25
# The seconds a host stays cut off: longer than ssh takes to give it up
# (ServerAliveInterval times ServerAliveCountMax below).
CUT_SECONDS = 12
SSH_OPTIONS = "-o ConnectTimeout=5 -o ServerAliveInterval=2 -o ServerAliveCountMax=3"
# Every wait of the test ends: a step that takes longer fails it.
STEP_SECONDS = 240
# Within the 600 s CTest allows, so that the teardown runs before CTest ends it.
TEST_SECONDS = 500
POLL_SECONDS = 0.05
SSHD = "/usr/sbin/sshd"
# A host's process 1: its own /run, in the mount namespace of unshare, with
# the folder sshd wants for the separation of privileges (so that no test
# makes or removes the machine's own, and two tests at once do not share
# it); its host name; then sshd.
HOST_START = ('mount -t tmpfs -o mode=755 host-run /run && mkdir -m 755 /run/sshd && '
              'hostname "$0" && exec "$1" -D -e -f "$2"')
# Names an archive may hold, beside the generator's plain ones.
ODD_NAMES = ("with blank.602", "it's \"quoted\".602", "$HOME and `date`.602",
             "new\nline.602", "-leading dash.602",
             "\u017elu\u0165ou\u010dk\u00fd k\u016f\u0148.602")


class Failures:
    def __init__(self):
        self.messages = []

    def add(self, message):
        self.messages.append(message)

    def check(self, condition, message):
        if not condition:
            self.add(message)

    def report(self):
        for message in self.messages:
            print("FAIL", message)
        return 1 if self.messages else 0


def skip(message):
    if os.environ.get("CI") == "true":
        print("FAIL", message, "(CI=true: a skip is a failure)")
        sys.exit(1)
    print("SKIPPED", message)
    sys.exit(SKIP)


def run(words, **settings):
    """Runs a command of the test's own set-up, which must succeed."""
    return subprocess.run(words, check=True, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=STEP_SECONDS, **settings)


def missing_facility():
    """What this machine lacks for the test, or None."""
    if os.geteuid() != 0:
        return "not run as root (network namespaces and sshd need it)"
    for tool in ("ip", "unshare", "ssh", "ssh-keygen", "perl"):
        if shutil.which(tool) is None:
            return tool + " is not installed"
    if not os.access(SSHD, os.X_OK):
        return "sshd is not installed (openssh-server)"
    parallel = shutil.which("parallel")
    version = subprocess.run([parallel or "false", "--version"], capture_output=True,
                             text=True, stdin=subprocess.DEVNULL)
    if parallel is None or "GNU parallel" not in version.stdout:
        return "GNU parallel is not installed"
    return None


def wait_until(condition, what, seconds=STEP_SECONDS):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(POLL_SECONDS)
    raise TimeoutError("waited %d s for %s" % (seconds, what))


class Network:
    """The namespaces: a switch (a bridge), the controller and the hosts,
    each joined to the switch by a veth pair; removed by close()."""

    def __init__(self):
        self.prefix = "mm%d-" % os.getpid()
        self.names = []

    def namespace(self, role):
        return self.prefix + role

    def add(self, role):
        run(["ip", "netns", "add", self.namespace(role)])
        self.names.append(self.namespace(role))
        run(["ip", "-n", self.namespace(role), "link", "set", "lo", "up"])

    def build(self):
        self.add("sw")
        switch = self.namespace("sw")
        run(["ip", "-n", switch, "link", "add", "br0", "type", "bridge"])
        run(["ip", "-n", switch, "link", "set", "br0", "up"])
        for number, role in enumerate(("ctl",) + HOSTS):
            self.add(role)
            address = CONTROLLER_ADDRESS if role == "ctl" else FIRST_HOST_ADDRESS + number - 1
            run(["ip", "-n", switch, "link", "add", "p-" + role, "type", "veth", "peer",
                 "name", "eth0", "netns", self.namespace(role)])
            run(["ip", "-n", switch, "link", "set", "p-" + role, "master", "br0", "up"])
            run(["ip", "-n", self.namespace(role), "addr", "add",
                 "%s%d/24" % (NETWORK, address), "dev", "eth0"])
            run(["ip", "-n", self.namespace(role), "link", "set", "eth0", "up"])

    def cable(self, role, up):
        run(["ip", "-n", self.namespace("sw"), "link", "set", "p-" + role,
             "up" if up else "down"])

    def close(self):
        for name in reversed(self.names):
            subprocess.run(["ip", "netns", "delete", name], capture_output=True,
                           stdin=subprocess.DEVNULL)


def fnv_hash(data):
    """FNV-1a of 64 bits in hexadecimal, as morvalik-batch's contentHash."""
    value = 0xcbf29ce484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001b3) % (1 << 64)
    return "%016x" % value


def host_address(host):
    return NETWORK + str(FIRST_HOST_ADDRESS + HOSTS.index(host))


class Host:
    """An sshd in the host's network namespace, as process 1 of a PID and
    UTS namespace of its own: killing it ends every process of the host."""

    def __init__(self, network, name, work, batch_folder, keys):
        self.name = name
        self.home = os.path.join(work, "home-" + name)
        self.tmp = os.path.join(work, "tmp-" + name)
        os.makedirs(self.home)
        os.makedirs(self.tmp)
        key = os.path.join(work, "hostkey-" + name)
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", key])
        with open(key + ".pub") as public:
            keys.write("%s %s\n" % (host_address(name), " ".join(public.read().split()[:2])))
        self.config = os.path.join(work, "sshd-" + name + ".conf")
        with open(self.config, "w") as config:
            config.write("\n".join((
                "ListenAddress " + host_address(name),
                "HostKey " + key,
                "AuthorizedKeysFile " + os.path.join(work, "authorized_keys"),
                "PidFile " + os.path.join(work, "sshd-" + name + ".pid"),
                "PermitRootLogin prohibit-password",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "UsePAM no",
                "StrictModes no",
                "ClientAliveInterval 2",
                "ClientAliveCountMax 3",
                "MaxStartups 100",
                "SetEnv PATH=%s:/usr/bin:/bin HOME=%s TMPDIR=%s LC_ALL=C.UTF-8" % (
                    batch_folder, self.home, self.tmp),
                "")))
        self.log = os.path.join(work, "sshd-" + name + ".log")
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", network.namespace(name), "unshare", "--pid", "--uts",
             "--fork", "--mount-proc", "sh", "-c",
             HOST_START, name, SSHD, self.config],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(self.log, "w"))
        wait_until(lambda: self.init() is not None or self.process.poll() is not None,
                   "the namespace of " + name)
        if self.process.poll() is not None:
            with open(self.log) as log:
                skip("this machine refuses a host its namespaces or its sshd: " + log.read())

    def init(self):
        """The outside number of the host's process 1 (the child of unshare,
        which `ip netns exec` became), or None."""
        try:
            with open("/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)) as f:
                children = f.read().split()
        except OSError:
            return None
        return int(children[0]) if children else None

    def processes(self):
        """The outside numbers of the processes in the host's PID namespace."""
        init = self.init()
        if init is None:
            return []
        try:
            own = os.readlink("/proc/%d/ns/pid" % init)
        except OSError:
            return []
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/ns/pid" % entry) == own:
                    found.append(int(entry))
            except OSError:
                pass
        return found

    def running(self, program):
        """Whether a process of the host runs `program`."""
        for process in self.processes():
            try:
                with open("/proc/%d/comm" % process) as comm:
                    if comm.read().strip() == program[:15]:
                        return True
            except OSError:
                pass
        return False

    def tag(self):
        """The runner tag of the host's runs, as morvalik-batch makes it: the
        hash of the boot and of the PID namespace."""
        with open("/proc/sys/kernel/random/boot_id") as boot:
            identity = boot.readline().strip()
        status = os.stat("/proc/%d/ns/pid" % self.init())
        return fnv_hash(("%s %d:%d" % (identity, status.st_dev, status.st_ino)).encode())[:12]

    def kill(self):
        """The host dies: process 1 of its namespace killed, and with it every
        process in it."""
        init = self.init()
        if init is not None:
            os.kill(init, signal.SIGKILL)
        self.process.wait(timeout=STEP_SECONDS)

    def close(self):
        if self.process.poll() is None:
            self.kill()


def make_archive(source, work):
    archive = os.path.join(work, "archive")
    run([sys.executable, os.path.join(source, "bench", "make_archive.py"), archive,
         str(DOCUMENTS - len(ODD_NAMES))])
    os.remove(archive + ".list")
    with open(os.path.join(source, "examples", "letter-cp852.602"), "rb") as letter:
        text = letter.read()
    odd = os.path.join(archive, "odd names")
    os.makedirs(odd)
    for name in ODD_NAMES:
        encoded = name.encode("iso-8859-2") if not name.isascii() else name.encode()
        with open(os.path.join(odd.encode(), encoded), "wb") as document:
            document.write(text)


def comparable(name, data):
    """The bytes of a file as two machines' runs must agree on them: a
    record's line of an output gives its size, hash, inode, change time and
    name; the inode and the change time are the file system's, not the run's."""
    if b"/.morvalik-batch/" not in b"/" + name or not name.endswith(b".recipe"):
        return data
    lines = []
    for line in data.split(b"\n"):
        words = line.split(b" ", 5)
        if words[0] == b"output" and len(words) == 6:
            line = b" ".join(words[:3] + words[5:])
        lines.append(line)
    return b"\n".join(lines)


def tree(folder):
    """The files below the folder, relative name to bytes (records as
    comparable gives them)."""
    found = {}
    top = folder.encode()
    for root, _, files in os.walk(top):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as file:
                relative = os.path.relpath(path, top)
                found[relative] = comparable(relative, file.read())
    return found


def documents(work):
    return sorted(name for name in tree(os.path.join(work, "archive")) if name.endswith(b".602"))


def readme_recipe(source, work, ssh, logins):
    """The GNU parallel recipe of the README's "Many machines", with the
    test's folder, hosts, ssh, chunks and flavour; None when the README has
    changed so that a word the test replaces is not there once."""
    with open(os.path.join(source, "README.md")) as readme:
        section = readme.read().partition("### Many machines")[2]
    blocks = section.split("```sh\n")[1:]
    found = [block.partition("```")[0] for block in blocks if "parallel --pipe" in block]
    if len(found) != 1:
        return None
    script = found[0]
    replacements = (
        ("cd /srv/archives", "cd " + work),
        ("-N 1000", "-N %d" % CHUNK),
        ("--sshloginfile hosts", "--sshloginfile " + logins),
        ("--ssh 'ssh -o ConnectTimeout=10 -o ServerAliveInterval=15 -o ServerAliveCountMax=4'",
         "--ssh '%s'" % ssh),
        ("morvalik-batch --pdf --output=out -0",
         "morvalik-batch --flavour=html -j 2 --output=out -0"),
        ("morvalik-batch -n --pdf --output=out", "morvalik-batch -n --flavour=html --output=out"),
    )
    for old, new in replacements:
        if script.count(old) != 1:
            return None
        script = script.replace(old, new)
    return script


class Test:
    def __init__(self, batch, source, work):
        self.batch = batch
        self.source = source
        self.work = work
        self.failures = Failures()
        self.network = Network()
        self.hosts = {}
        self.killed_tag = None

    def set_up(self):
        try:
            self.network.build()
        except subprocess.CalledProcessError as error:
            skip("this machine refuses network namespaces or veth pairs: %s"
                 % error.stderr.decode().strip())
        key = os.path.join(self.work, "client-key")
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key])
        shutil.copy(key + ".pub", os.path.join(self.work, "authorized_keys"))
        known = os.path.join(self.work, "known_hosts")
        with open(known, "w") as keys:
            for name in HOSTS:
                self.hosts[name] = Host(self.network, name, self.work,
                                        os.path.dirname(self.batch), keys)
        config = os.path.join(self.work, "ssh.conf")
        with open(config, "w") as file:
            file.write("Host *\n  User root\n  IdentityFile %s\n  IdentitiesOnly yes\n"
                       "  UserKnownHostsFile %s\n  GlobalKnownHostsFile /dev/null\n"
                       "  StrictHostKeyChecking yes\n  BatchMode yes\n" % (key, known))
        self.ssh = "ssh -F %s %s" % (config, SSH_OPTIONS)
        self.logins = os.path.join(self.work, "hosts")
        with open(self.logins, "w") as file:
            file.write("".join("1/%s\n" % host_address(name) for name in HOSTS))
        self.controller_home = os.path.join(self.work, "home-ctl")
        os.makedirs(os.path.join(self.controller_home, ".parallel"))
        # Says that the citation notice was read, so that parallel does not
        # ask on a terminal.
        open(os.path.join(self.controller_home, ".parallel", "will-cite"), "w").close()
        make_archive(self.source, self.work)
        self.failures.check(len(documents(self.work)) == DOCUMENTS,
                            "the archive holds %d documents" % len(documents(self.work)))
        for name in HOSTS:
            wait_until(lambda name=name: self.reachable(name), "sshd on " + name, 30)

    def controller(self, script, wait=True):
        words = ["ip", "netns", "exec", self.network.namespace("ctl"), "bash", "-c", script]
        environment = dict(os.environ, HOME=self.controller_home,
                           TMPDIR=os.path.join(self.work, "tmp-ctl"), LC_ALL="C.UTF-8",
                           PATH=os.path.dirname(self.batch) + ":/usr/bin:/bin")
        os.makedirs(environment["TMPDIR"], exist_ok=True)
        if not wait:
            return subprocess.Popen(words, cwd=self.work, env=environment,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, start_new_session=True)
        return subprocess.run(words, cwd=self.work, env=environment, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=STEP_SECONDS)

    def reachable(self, name):
        done = self.controller("%s %s true" % (self.ssh, host_address(name)))
        return done.returncode == 0

    def reference(self):
        """The one-machine run, into ref/."""
        done = subprocess.run([self.batch, "--flavour=html", "--output=ref", "-q", "archive"],
                              cwd=self.work, capture_output=True, stdin=subprocess.DEVNULL,
                              timeout=STEP_SECONDS,
                              env=dict(os.environ, TMPDIR=os.path.join(self.work, "tmp-ctl")))
        self.failures.check(done.returncode == 0, "the one-machine run: %r" % done.stderr)
        return tree(os.path.join(self.work, "ref"))

    def disturb(self, recipe):
        """Kills h1 while it converts a chunk; cuts h2 off while it converts
        one, for CUT_SECONDS. Whether both happened before the recipe ended."""
        killed, cut = self.hosts["h1"], self.hosts["h2"]
        wait_until(lambda: killed.running("morvalik-batch") or recipe.poll() is not None,
                   "h1 converting")
        if recipe.poll() is not None:
            return False
        self.killed_tag = killed.tag()
        killed.kill()
        wait_until(lambda: cut.running("morvalik-batch") or recipe.poll() is not None,
                   "h2 converting")
        if recipe.poll() is not None:
            return False
        self.network.cable("h2", False)
        time.sleep(CUT_SECONDS)
        self.network.cable("h2", True)
        return True

    def run_recipe(self):
        """The README's recipe while h1 is killed and h2 cut off: its output,
        the job log, the seconds it took."""
        start = time.monotonic()
        script = readme_recipe(self.source, self.work, self.ssh, self.logins)
        if script is None:
            self.failures.add("the README's recipe is not found as the test knows it")
            return "", None, 0
        process = self.controller(script, wait=False)
        try:
            disturbed = self.disturb(process)
            output, errors = process.communicate(timeout=STEP_SECONDS)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        seconds = time.monotonic() - start
        self.failures.check(disturbed, "the recipe ended before a host was killed and one cut")
        self.failures.check(process.returncode == 0,
                            "the recipe ended with %d: %s" % (process.returncode,
                                                              errors.decode()[-2000:]))
        return output.decode(errors="replace"), os.path.join(self.work, "chunks.log"), seconds

    def check_chunks(self, output, joblog):
        """The chunks' summary lines and the job log: the chunks, those done
        again after a host was lost (a summary that finds some of its
        documents current), and the documents the last runs converted."""
        counted = 0
        converted = 0
        again = 0
        lines = output.splitlines()
        for line in lines[:-1]:
            tag, _, text = line.partition("\t")
            if text.startswith("{"):
                summary = json.loads(text)
                self.failures.check("chunk " + summary["tag"] == tag,
                                    "a summary of %r tagged %r" % (tag, summary["tag"]))
                counted += summary["documents"]
                converted += summary["converted"]
                again += summary["current"] > 0
        total = json.loads(lines[-1]) if lines and lines[-1].startswith("{") else {}
        self.failures.check(
            total.get("current") == DOCUMENTS and total.get("to_convert") == 0 and
            total.get("failed") == 0 and total.get("dry_run"),
            "the recipe's total: %r" % lines[-1:])
        with open(joblog) as log:
            rows = [row.split("\t") for row in log.read().splitlines()[1:]]
        failed = [row for row in rows if row[6] != "0"]
        self.failures.check(not failed, "chunks failed for good: %r" % failed)
        self.failures.check(counted == DOCUMENTS,
                            "the chunks' summaries count %d documents, not %d"
                            % (counted, DOCUMENTS))
        return len(rows), again, converted

    def check_outputs(self, reference, output_folder, documents=DOCUMENTS):
        """The outputs against the one-machine run's; whether they are the
        same. The host killed may leave its half copies, which carry its tag:
        only a run of that host may remove them, and it never comes back."""
        outputs = tree(os.path.join(self.work, output_folder))
        self.failures.check(len(reference) > documents,
                            "the one-machine run made %d files" % len(reference))
        killed = ("-%s-" % self.killed_tag).encode()
        dead = sorted(name for name in set(outputs) - set(reference) if killed in name)
        extra = sorted(set(outputs) - set(reference) - set(dead))
        lost = sorted(set(reference) - set(outputs))
        differ = sorted(name for name in reference
                        if name in outputs and outputs[name] != reference[name])
        for what, names in (("left over", extra), ("missing", lost), ("different", differ)):
            self.failures.check(not names, "%s: %d files of %s/, such as %r"
                                % (what, len(names), output_folder, names[:3]))
        hidden = [name for name in tree(os.path.join(self.work, "archive"))
                  if not name.endswith(b".602")]
        self.failures.check(not hidden, "left in the archive: %r" % hidden[:3])
        self.dead_leftovers = len(dead)
        return not extra and not lost and not differ

    def check_total(self):
        done = self.controller("cd %s && morvalik-batch -n -q --flavour=html --output=out "
                               "--summary=json archive" % self.work)
        total = json.loads(done.stdout.splitlines()[-1])
        self.failures.check(
            total["current"] == DOCUMENTS and total["to_convert"] == 0 and total["failed"] == 0,
            "the final dry run: %r" % total)

    def wait_for_hosts(self):
        """The host cut off may still work on its chunk: the checks wait for
        every host to have only its sshd left."""
        for name in ("h2", "h3"):
            host = self.hosts[name]
            wait_until(lambda host=host: len(host.processes()) <= 1, "the end of work on " + name)
        left = os.listdir(self.hosts["h3"].tmp)
        self.failures.check(not left, "left in h3's TMPDIR: %r" % left)

    def run_shards(self, options, paths, output):
        """The paths split by --shard over the hosts still up, a plain loop
        of ssh; whether every share ended with 0."""
        alive = ("h2", "h3")
        script = "status=0 pids=\n"
        for number, name in enumerate(alive, 1):
            words = (["morvalik-batch", "-q", "--output=" + output,
                      "--shard=%d/%d" % (number, len(alive))] + options + paths)
            remote = "cd %s && %s" % (shlex.quote(self.work), shlex.join(words))
            script += "%s %s %s & pids=\"$pids $!\"\n" % (self.ssh, host_address(name),
                                                          shlex.quote(remote))
        script += "for pid in $pids; do wait $pid || status=1; done; exit $status\n"
        done = self.controller(script)
        self.failures.check(done.returncode == 0, "the shards into %s/: %r"
                            % (output, done.stderr.decode(errors="replace")))
        return done.returncode == 0

    def pdf_part(self):
        """A few documents typeset by --shard over two hosts, each with its
        own format cache in its home, against one machine's PDFs; None
        without pdflatex."""
        if shutil.which("pdflatex") is None:
            return None
        years = sorted(name for name in os.listdir(os.path.join(self.work, "archive"))
                       if name.isdigit())
        paths = ["archive/odd names", "archive/" + years[0]]
        done = subprocess.run([self.batch, "--pdf", "-q", "--output=pdf-ref"] + paths,
                              cwd=self.work, capture_output=True, stdin=subprocess.DEVNULL,
                              timeout=STEP_SECONDS,
                              env=dict(os.environ, TMPDIR=os.path.join(self.work, "tmp-ctl")))
        self.failures.check(done.returncode == 0, "the one-machine PDFs: %r" % done.stderr)
        reference = tree(os.path.join(self.work, "pdf-ref"))
        pdfs = sum(name.endswith(b".pdf") for name in reference)
        self.run_shards(["--pdf"], paths, "pdf-shards")
        return pdfs if self.check_outputs(reference, "pdf-shards", pdfs) else 0

    def close(self):
        for host in self.hosts.values():
            host.close()
            if self.failures.messages:
                with open(host.log, errors="replace") as log:
                    print("sshd of %s:\n%s" % (host.name, log.read()[-3000:]))
        self.network.close()

    def main(self):
        self.set_up()
        reference = self.reference()
        output, joblog, seconds = self.run_recipe()
        if joblog is None:
            return self.failures.report()
        self.wait_for_hosts()
        chunks, retried, converted = self.check_chunks(output, joblog)
        identical = self.check_outputs(reference, "out")
        self.check_total()
        self.run_shards(["--flavour=html"], ["archive"], "shards")
        shards = self.check_outputs(reference, "shards")
        pdfs = self.pdf_part()
        print("%d documents in %d chunks on 3 hosts, h1 killed, h2 cut off for %d s: "
              "%d chunks done again on another host, %d documents converted by the last run "
              "of their chunk, %.1f s; %d half copies of the killed host left; outputs "
              "identical to one machine's: %s; by --shard over 2 hosts: %s; %s"
              % (DOCUMENTS, chunks, CUT_SECONDS, retried, converted, seconds,
                 self.dead_leftovers, "yes" if identical else "no",
                 "identical" if shards else "different",
                 "no pdflatex: no PDFs" if pdfs is None else
                 "%d PDFs by --shard over 2 hosts identical to one machine's" % pdfs if pdfs
                 else "the PDFs by --shard differ"))
        return self.failures.report()


def stop(number, _):
    raise TimeoutError("ended by signal %d" % number)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    batch, source, work = (os.path.abspath(word) for word in sys.argv[1:])
    problem = missing_facility()
    if problem:
        skip(problem)
    os.makedirs(work, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="multi-machine-", dir=work)
    test = Test(batch, source, folder)
    # A test that overruns, or CTest's end of it, still tears everything down.
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGALRM, stop)
    signal.alarm(TEST_SECONDS)
    try:
        return test.main()
    finally:
        test.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
